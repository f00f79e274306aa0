#pragma once

// Text beyond ASCII is written as u8"..." (or u"...", QStringLiteral, tr()),
// never as a plain literal (tests/languages/utf8_literals_check.py): a u8
// literal is char8_t, which no Latin-1 conversion takes. utf8() hands such a
// literal to an interface that takes UTF-8 as char (SDL, printf-style
// formatting, std::string).
inline const char* utf8(const char8_t* text)
{
    return reinterpret_cast<const char*>(text);
}
