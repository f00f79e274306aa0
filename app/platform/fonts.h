#pragma once

#include <QStringList>

namespace platform {

// Files of Korean-capable system fonts to try after the Windows font
// ("malgun.ttf" in the standard font directories and in %WINDIR%\Fonts),
// most preferred first. Empty where the system font is always the Windows one.
QStringList extraKoreanFontFiles();

}
