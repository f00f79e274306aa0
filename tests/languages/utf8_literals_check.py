#!/usr/bin/env python3
"""Text beyond ASCII in the C and C++ sources is written only as u"...",
U"...", u8"..." (raw forms too), QStringLiteral("...") or inside tr() and the
other translation calls, so that it never reaches a Latin-1 conversion: the
sources are UTF-8, and Korean read as Latin-1 shows as "ì ì ë§".

The compiler holds the typed forms: under C++20 u8"..." is char8_t and u"..."
char16_t, which QLatin1String, QLatin1StringView, QLatin1Char, the _L1
literal and QString::fromLatin1 do not take. This scan holds the rest: a
narrow literal ("...", R"(...)", '...', L"...") with a byte above 0x7F,
written as such or as an escape, anywhere but as an argument of the calls
below (the #define lines, function-like macros included, are scanned as code;
comments are not).

A text marked for translation (QT_TR_NOOP, QT_TRANSLATE_NOOP and their kin)
may hold such text too, in the source or in the catalogue, so it never goes to
a Latin-1 conversion either: the scan refuses the marker inside one, and a
variable the marker's text is stored in (`const char* text = QT_TR_NOOP(...)`,
or an array of such texts) named in one; it goes through tr(), translate() or
QString::fromUtf8 instead. (Texts stored in the rows of a table of structs,
or handed on as a function's parameter, are the reader's to translate; the
scan does not follow them.)

    python3 utf8_literals_check.py --sources DIR [--sources DIR ...]

Exit code 0 when no such literal is found, 1 when one is (each printed as
file:line), 2 on bad arguments.
"""

import argparse
import os
import re
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp")
# The calls whose first literal argument may hold such text: it is taken as
# UTF-8 (QStringLiteral makes it UTF-16 at compile time).
FIRST_ARGUMENT = {"QStringLiteral", "tr", "trUtf8", "qsTr", "QT_TR_NOOP", "QT_TR_N_NOOP", "QT_TR_NOOP_UTF8"}
# The calls whose second literal argument may: the text after a context, or
# tr()'s disambiguation after the text.
SECOND_ARGUMENT = {"tr", "translate", "QT_TRANSLATE_NOOP", "QT_TRANSLATE_N_NOOP", "qsTranslate"}
# The markers that leave a text for translation as it is, a const char*.
TRANSLATION_MARKERS = {"QT_TR_NOOP", "QT_TR_N_NOOP", "QT_TR_NOOP_UTF8", "QT_TRANSLATE_NOOP", "QT_TRANSLATE_N_NOOP",
                       "QT_TRANSLATE_NOOP3", "QT_TRANSLATE_NOOP_UTF8"}
# The conversions that read a const char* as Latin-1.
LATIN1_CONVERSIONS = {"fromLatin1", "QLatin1String", "QLatin1StringView", "QLatin1Literal"}

TOKEN = re.compile(r"""
    (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<raw>(?P<raw_prefix>u8|u|U|L)?R"(?P<delimiter>[^()\\\s"]{0,16})\((?P<raw_text>.*?)\)(?P=delimiter)")
  | (?P<string>(?P<string_prefix>u8|u|U|L)?"(?P<string_text>(?:\\.|[^"\\\n])*)")
  | (?P<char>(?P<char_prefix>u8|u|U|L)?'(?P<char_text>(?:\\.|[^'\\\n])*)')
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<space>\s+)
  | (?P<punct>.)
""", re.S | re.X)
ESCAPE = re.compile(r"\\(?:x([0-9A-Fa-f]+)|([0-7]{1,3})|([uUN])|.)", re.S)


class Literal:
    __slots__ = ("prefix", "text", "raw", "line")

    def __init__(self, prefix, text, raw, line):
        self.prefix = prefix or ""
        self.text = text
        self.raw = raw
        self.line = line

    def beyond_ascii(self):
        """Whether it holds a byte above 0x7F, written or escaped."""
        if any(ord(c) > 0x7F for c in self.text):
            return True
        if self.raw:
            return False
        for escape in ESCAPE.finditer(self.text):
            hexadecimal, octal, universal = escape.groups()
            if universal or (hexadecimal and int(hexadecimal, 16) > 0x7F) or (octal and int(octal, 8) > 0x7F):
                return True
        return False


def tokens_and_lines(text):
    """The code tokens of a source, comments and spaces left out (an
    identifier or punctuation as its text, a literal as a Literal), and the
    line of each."""
    found = []
    lines = []
    line = 1
    for match in TOKEN.finditer(text):
        whole = match.group(0)
        token = None
        if match.group("raw") is not None:
            token = Literal(match.group("raw_prefix"), match.group("raw_text"), True, line)
        elif match.group("string") is not None:
            token = Literal(match.group("string_prefix"), match.group("string_text"), False, line)
        elif match.group("char") is not None:
            token = Literal(match.group("char_prefix"), match.group("char_text"), False, line)
        elif match.lastgroup in ("id", "punct", "number"):
            token = whole
        if token is not None:
            found.append(token)
            lines.append(line)
        line += whole.count("\n")
    return found, lines


def tokens(text):
    return tokens_and_lines(text)[0]


def literals_before(code, index):
    """The index of the first of the adjacent literals that end at `index`."""
    while index > 0 and isinstance(code[index - 1], Literal):
        index -= 1
    return index


def allowed(code, start):
    """Whether the literals from `start` on are an argument the rule allows:
    the first of a call of FIRST_ARGUMENT, or the second of a call of
    SECOND_ARGUMENT whose first is literals too."""
    if start >= 2 and code[start - 1] == "(" and code[start - 2] in FIRST_ARGUMENT:
        return True
    if start >= 1 and code[start - 1] == ",":
        first = literals_before(code, start - 1)
        if first < start - 1 and first >= 2 and code[first - 1] == "(" and code[first - 2] in SECOND_ARGUMENT:
            return True
    return False


def findings(text):
    """(line, literal) of each literal the rule refuses in a source."""
    code = tokens(text)
    refused = []
    index = 0
    while index < len(code):
        if not isinstance(code[index], Literal):
            index += 1
            continue
        # Adjacent literals are one: a plain one beside a u8"..." is UTF-8 too.
        end = index
        while end < len(code) and isinstance(code[end], Literal):
            end += 1
        run = code[index:end]
        if not any(literal.prefix in ("u8", "u", "U") for literal in run) and not allowed(code, index):
            refused.extend((literal.line, literal) for literal in run if literal.beyond_ascii())
        index = end
    return refused


OPENING = {"(": ")", "{": "}", "[": "]"}
CLOSING = {value: key for key, value in OPENING.items()}


def stored_name(code, marker):
    """The variable that the translation marker at `marker` initialises, alone
    (`name = QT_TR_NOOP(...)`) or as an element of an array (`name[] =
    {QT_TR_NOOP(...), ...}`); None when the marker is a call's argument, a
    row of a table of structs, or anything else."""
    index = marker - 1
    braces = 0
    while index >= 0:
        token = code[index]
        if token == "{":
            braces += 1
            if braces > 1:
                return None
        elif token in (")", "]", "}"):
            # Skip what is balanced before the marker (an earlier element).
            depth = 1
            index -= 1
            while index >= 0 and depth:
                if code[index] == token:
                    depth += 1
                elif code[index] == CLOSING[token]:
                    depth -= 1
                index -= 1
            continue
        elif token in ("(", ";"):
            return None
        elif token == "=":
            index -= 1
            if index >= 0 and code[index] == "]":  # name[] or name[N]
                while index >= 0 and code[index] != "[":
                    index -= 1
                index -= 1
            return code[index] if index >= 0 and isinstance(code[index], str) and code[index].isidentifier() else None
        index -= 1
    return None


def call_end(code, opening):
    """The index just after the parenthesis that closes the one at `opening`."""
    depth = 0
    for index in range(opening, len(code)):
        if code[index] in ("(", "[", "{"):
            depth += 1
        elif code[index] in (")", "]", "}"):
            depth -= 1
            if depth == 0:
                return index + 1
    return len(code)


def latin1_findings(text):
    """(line, what) of each translatable text the rule refuses in a Latin-1
    conversion: the marker itself, or a variable that holds its text."""
    code, lines = tokens_and_lines(text)
    stored = {}
    for index, token in enumerate(code):
        if token in TRANSLATION_MARKERS:
            name = stored_name(code, index)
            if name is not None:
                stored[name] = token
    refused = []
    for index, token in enumerate(code):
        if token not in LATIN1_CONVERSIONS or index + 1 >= len(code) or code[index + 1] != "(":
            continue
        for at in range(index + 2, call_end(code, index + 1) - 1):
            argument = code[at]
            if not isinstance(argument, str):
                continue
            member = at > 0 and code[at - 1] in (".", "->", "::")
            if argument in TRANSLATION_MARKERS:
                refused.append((lines[at], f"{argument}(...) passed to {token}"))
            elif argument in stored and not member:
                refused.append((lines[at], f"{argument} (a {stored[argument]} text) passed to {token}"))
    return refused


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", action="append", required=True, help="a folder of C and C++ sources")
    options = parser.parse_args(argv)
    count = 0
    for folder in options.sources:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="surrogateescape") as f:
                    text = f.read()
                for line, literal in findings(text):
                    count += 1
                    shown = literal.text if len(literal.text) <= 40 else literal.text[:40] + "..."
                    print(f"{path}:{line}: text beyond ASCII in a narrow literal ({literal.prefix}\"{shown}\"): "
                          "write it as u\"...\", u8\"...\", QStringLiteral(\"...\") or inside tr()")
                for line, what in latin1_findings(text):
                    count += 1
                    print(f"{path}:{line}: a text marked for translation read as Latin-1: {what}; "
                          "pass it through tr(), translate() or QString::fromUtf8")
    if count:
        print(f"{count} narrow literal(s) with text beyond ASCII or translatable text(s) read as Latin-1",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
