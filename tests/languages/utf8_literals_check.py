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

    python3 utf8_literals_check.py --sources DIR [--sources DIR ...]

Exit code 0 when no such literal is found, 1 when one is (each printed as
file:line), 2 on bad arguments.
"""

import argparse
import os
import re
import sys

SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
# The calls whose first literal argument may hold such text: it is taken as
# UTF-8 (QStringLiteral makes it UTF-16 at compile time).
FIRST_ARGUMENT = {"QStringLiteral", "tr", "trUtf8", "qsTr", "QT_TR_NOOP", "QT_TR_N_NOOP", "QT_TR_NOOP_UTF8"}
# The calls whose second literal argument may: the text after a context, or
# tr()'s disambiguation after the text.
SECOND_ARGUMENT = {"tr", "translate", "QT_TRANSLATE_NOOP", "QT_TRANSLATE_N_NOOP", "qsTranslate"}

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


def tokens(text):
    """The code tokens of a source, comments and spaces left out: an
    identifier or punctuation as its text, a literal as a Literal."""
    found = []
    line = 1
    for match in TOKEN.finditer(text):
        whole = match.group(0)
        if match.group("raw") is not None:
            found.append(Literal(match.group("raw_prefix"), match.group("raw_text"), True, line))
        elif match.group("string") is not None:
            found.append(Literal(match.group("string_prefix"), match.group("string_text"), False, line))
        elif match.group("char") is not None:
            found.append(Literal(match.group("char_prefix"), match.group("char_text"), False, line))
        elif match.lastgroup in ("id", "punct", "number"):
            found.append(whole)
        line += whole.count("\n")
    return found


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
    if count:
        print(f"{count} narrow literal(s) with text beyond ASCII", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
