#!/usr/bin/env python3
"""Proves utf8_literals_check.py on small fixtures: each way a narrow literal
with text beyond ASCII can be written (passed to a Latin-1 conversion, in a
std::array or struct table, in a function-like or object-like macro, as a
constant, escaped, raw, wide) is reported at its line, and the allowed forms
(u"", U"", u8"", their raw forms, QStringLiteral, tr() and the translation
calls, comments, ASCII) are not; a text marked for translation that reaches a
Latin-1 conversion (the marker inside one, or the variable or array that
holds its text) is reported, and one that goes through translate() or
fromUtf8 is not; the folder scan reads every kind of C and C++ file (.inl and
.cxx included). With --cxx, it also proves the compiler's
half of the rule: a u8"..." literal does not compile as the argument of a
Latin-1 conversion, and does as UTF-8.

    python3 utf8_literals_check_selftest.py [--cxx COMPILER -I QT_INCLUDE ...]
"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import utf8_literals_check  # noqa: E402

# name, source, the lines that must be reported (1-based).
REFUSED = [
    ("QLatin1String", 'QString f() {\n    return QLatin1String("잠시만");\n}\n', [2]),
    ("fromLatin1_escaped", 'QString f() {\n    return QString::fromLatin1("\\xEC\\x9E\\xA0");\n}\n', [2]),
    ("L1_suffix", 'QString f() {\n    return u"ok"_s + "잠시"_L1;\n}\n', [2]),
    ("QLatin1Char", "QChar f() {\n    return QLatin1Char('\\xe9');\n}\n", [2]),
    ("std_array_table",
     'const std::array<const char*, 3> kNames = {\n    "ok",\n    "바쁨",\n    "끝",\n};\n', [3, 4]),
    ("struct_table", 'const Row kRows[] = {\n    {"저비트레이트", 1},\n    {"plain", 2},\n};\n', [2]),
    ("function_like_macro", '#define LABEL(name) QLatin1String("라벨 " name)\nQString f() { return LABEL("x"); }\n',
     [1]),
    ("argument_of_a_function_like_macro", '#define L1(text) QLatin1String(text)\nQString f() { return L1("한글"); }\n',
     [2]),
    ("object_like_macro", '#define BUSY "연결 중"\n', [1]),
    ("constant", 'constexpr char kBusy[] = "잠시만 기다려주세요...";\nconst char* const kTitle = "제목";\n', [1, 2]),
    ("adjacent_plain_literals", 'const char* t = "ok "\n                "끝";\n', [2]),
    ("universal_escape", 'const char* t = "\\uD55C";\n', [1]),
    ("octal_escape", 'const char* t = "\\355\\225\\234";\n', [1]),
    ("plain_raw", 'const char* t = R"(한글)";\n', [1]),
    ("wide", 'const wchar_t* t = L"한글";\n', [1]),
    ("a_call_not_of_the_rule", 'QString f() {\n    return trText("한글");\n}\n', [2]),
    ("third_argument_of_translate", 'auto t = QCoreApplication::translate("c", "t", "설명");\n', [1]),
]

ALLOWED = [
    ("utf16", 'const char16_t* t = u"한글";\nconst char32_t* w = U"한글";\n'),
    ("utf8", 'const char8_t* t = u8"한글";\nconst char* s = utf8(u8"%u ms (편차)");\n'),
    ("utf8_beside_plain", 'const char8_t* t = u8"한글 "\n                   "이어서";\n'),
    ("raw_typed", 'const char8_t* t = u8R"(한글\n둘째 줄)";\nconst char16_t* w = uR"x(한글)x";\n'),
    ("QStringLiteral", 'QString f() {\n    return QStringLiteral("잠시만 " "기다려주세요");\n}\n'),
    ("tr", 'QString f() {\n    return tr("연결 중").arg(tr("확인", "버튼의 설명"));\n}\n'),
    ("translate", 'auto t = QCoreApplication::translate("Session", "재연결");\n'
                  'const char* n = QT_TRANSLATE_NOOP("Session", "종료");\nconst char* m = QT_TR_NOOP("취소");\n'),
    ("macro_of_an_allowed_form", '#define BUSY QStringLiteral("연결 중")\n'),
    ("comments", '// 한글 주석 "따옴표"\n/* 블록 주석 "한글"\n   둘째 줄 */\nconst char* t = "ok"; // 끝\n'),
    ("ascii", 'const char* t = "plain \\x41 \\177 \\n";\nchar c = \'\\x7f\';\nint n = 1\'000;\n'),
]

# name, source, the lines where a translatable text reaches a Latin-1
# conversion.
LATIN1_REFUSED = [
    ("stored_then_converted",
     'static const char* const text =\n    QT_TRANSLATE_NOOP("c", "Enter %1");\n'
     'QString f() { return QString::fromLatin1(text).arg(1); }\n', [3]),
    ("marker_inside_the_conversion", 'QString f() { return QLatin1String(QT_TR_NOOP("Cancel")); }\n', [1]),
    ("array_of_texts",
     'const char* const kTexts[] = {QT_TR_NOOP("a"), QT_TR_NOOP("b")};\nQString f(int i) {\n'
     '    return QString::fromLatin1(kTexts[i]);\n}\n', [3]),
    ("char_array", 'constexpr char kBusy[] = QT_TR_NOOP("Busy");\nauto s = QLatin1StringView(kBusy);\n', [2]),
]
LATIN1_ALLOWED = [
    ("translated_or_utf8",
     'static const char* const text = QT_TRANSLATE_NOOP("c", "x");\n'
     'QString a = QCoreApplication::translate("c", text);\nQString b = QString::fromUtf8(text);\n'),
    ("marker_as_another_calls_argument",
     'QString f() { return localized(QT_TR_NOOP("x")) + QString::fromLatin1(name); }\n'),
    ("a_member_of_the_same_name",
     'const char* text = QT_TR_NOOP("x");\nQString f(const Row& row) { return QString::fromLatin1(row.text); }\n'),
    ("plain_key_beside_a_translatable_text",
     'static const char* const kKey = "frame-pacing";\nconst char* text = QT_TR_NOOP("x");\n'
     'QString f() { return QLatin1String(kKey) + tr(text); }\n'),
]

# The compiler's half: a u8 literal is char8_t, which no Latin-1 conversion
# takes; as UTF-8 it compiles. (A u8 character literal holds ASCII only.)
COMPILE_REFUSED = [
    ("QLatin1String", 'QString f() { return QLatin1String(u8"한글"); }\n'),
    ("QLatin1StringView", 'QString f() { return QLatin1StringView(u8"한글"); }\n'),
    ("fromLatin1", 'QString f() { return QString::fromLatin1(u8"한글"); }\n'),
    ("L1_suffix", 'using namespace Qt::StringLiterals;\nQString f() { return u8"한글"_L1; }\n'),
]
COMPILE_ALLOWED = 'QString f() { return QString::fromUtf8(u8"한글") + QString(u8"글"); }\n'
PRELUDE = "#include <QString>\n#include <QLatin1StringView>\n"


def compiles(cxx, includes, folder, name, body):
    path = os.path.join(folder, name + ".cpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write(PRELUDE + body)
    command = [cxx, "-std=c++20", "-fPIC", "-fsyntax-only"] + [f"-I{folder}" for folder in includes] + [path]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return run.returncode == 0, run.stdout


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cxx")
    parser.add_argument("-I", dest="includes", action="append", default=[])
    options = parser.parse_args(argv)
    failures = []
    for finder, refused, allowed in ((utf8_literals_check.findings, REFUSED, ALLOWED),
                                     (utf8_literals_check.latin1_findings, LATIN1_REFUSED, LATIN1_ALLOWED)):
        for name, source, lines in refused:
            found = [line for line, _ in finder(source)]
            if found != lines:
                failures.append(f"{name}: reported lines {found}, expected {lines}")
        for name, source in allowed:
            found = finder(source)
            if found:
                failures.append(f"{name}: reported {[(line, getattr(what, 'text', what)) for line, what in found]}")
    with tempfile.TemporaryDirectory() as folder:
        # The scan over a folder: its exit status and its file:line.
        planted = {
            "texts.h": '#pragma once\nconstexpr char kBusy[] = "잠시만";\n',
            "texts.inl": '\nconst char* kWait = "대기";\n',
            "prompt.cxx": 'const char* t = QT_TR_NOOP("x");\n\nQString f() { return QString::fromLatin1(t); }\n',
        }
        for name, text in planted.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, utf8_literals_check.__file__, "--sources", folder],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for place in ("texts.h:2:", "texts.inl:2:", "prompt.cxx:3:"):
            if run.returncode != 1 or f"{folder}/{place}" not in run.stdout:
                failures.append(f"folder scan, {place}: exit {run.returncode}, printed: {run.stdout}")
        if options.cxx:
            for name, body in COMPILE_REFUSED:
                ok, output = compiles(options.cxx, options.includes, folder, name, body)
                if ok:
                    failures.append(f"compiler: {name} compiles with a u8 literal")
                elif "error" not in output:
                    failures.append(f"compiler: {name} failed without an error: {output}")
            ok, output = compiles(options.cxx, options.includes, folder, "utf8", COMPILE_ALLOWED)
            if not ok:
                failures.append(f"compiler: a u8 literal as UTF-8 does not compile: {output}")
    for failure in failures:
        print("FAIL:", failure)
    checked = len(REFUSED) + len(ALLOWED) + len(LATIN1_REFUSED) + len(LATIN1_ALLOWED) + 3 + (len(COMPILE_REFUSED) + 1 if options.cxx else 0)
    print(f"{checked - len(failures)} of {checked} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
