"""Runs latin1_check.py against small fixtures: each way a Korean text can
reach a Latin-1 conversion (written in it, a constant of another file, a
qualified name, a macro, an escape, a local variable, a parameter from its
callers, a stored lambda's parameter, a returned value, a struct table's
field, a member a constructor sets, a range-for variable) fails it at the
conversion's line; ASCII texts and texts read as UTF-8 pass.

    python3 latin1_check_selftest.py
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import latin1_check  # noqa: E402

HEADER = """#pragma once
namespace texts {
constexpr char kBusy[] = "잠시만 기다려주세요...";
constexpr char kPath[] = "/api/ok";
}
struct Labels { static constexpr const char* kTitle = "제목"; };
#define BUSY_MACRO "연결 중"
"""

# name, source of the file that holds the conversions (beside HEADER as
# texts.h), the lines that must be reported (1-based).
CASES = [
    ("literal", 'QString f() {\n    return QLatin1String("잠시만");\n}\n', [2]),
    ("literal_escape", 'QString f() {\n    return QString::fromLatin1("\\xEC\\x9E\\xA0");\n}\n', [2]),
    ("literal_suffix", 'QString f() {\n    return u"ok"_s + "잠시"_L1;\n}\n', [2]),
    ("literal_char", "QChar f() {\n    return QLatin1Char('\\xe9');\n}\n", [2]),
    ("constant_of_another_file",
     '#include "texts.h"\nusing namespace texts;\nQString f() {\n    return QLatin1String(kBusy);\n}\n', [4]),
    ("qualified_constant", '#include "texts.h"\nQString f() {\n    return QLatin1StringView(texts::kBusy);\n}\n',
     [3]),
    ("class_constant", '#include "texts.h"\nQString f() {\n    return QString::fromLatin1(Labels::kTitle);\n}\n',
     [3]),
    ("macro", '#include "texts.h"\nQString f() {\n    return QLatin1String(BUSY_MACRO);\n}\n', [3]),
    ("declared_as_latin1", 'void f() {\n    const QLatin1String text("한글");\n    use(text);\n}\n', [2]),
    ("local_variable_and_ternary",
     '#include "texts.h"\nQString f(bool busy) {\n    const char* text = busy ? texts::kBusy : texts::kPath;\n'
     '    return QLatin1String(text);\n}\n', [4]),
    ("assigned_later",
     'QString f(bool busy) {\n    const char* text = "ok";\n    if (busy)\n        text = "바쁨";\n'
     '    return QLatin1String(text);\n}\n', [5]),
    ("parameter_from_callers",
     'static QString show(const char* text) {\n    return QLatin1String(text);\n}\n'
     'void g() {\n    show("ok");\n    show("바쁨");\n}\n', [2]),
    ("parameter_of_a_member_function",
     'QString Window::show(int, const char* text) const\n{\n    return QString::fromLatin1(text);\n}\n'
     'void Other::g() {\n    m_window.show(1, "바쁨");\n}\n', [3]),
    ("stored_lambda",
     'void f() {\n    auto entry = [&](const QString& title, const char* operation) {\n'
     '        rows.push_back(QLatin1String(operation));\n    };\n    entry(u"x"_s, "back");\n'
     '    entry(u"y"_s, "뒤로");\n}\n', [3]),
    ("returned_value",
     'static const char* label(bool on) {\n    return on ? "켜짐" : "off";\n}\n'
     'QString f() {\n    return QLatin1String(label(true));\n}\n', [5]),
    ("struct_table_field",
     'struct Option {\n    const char* name;\n    const char* help;\n};\n'
     'const Option kOptions[] = {\n    {"fps", "초당 프레임"},\n    {"bitrate", "kbps"},\n};\n'
     'void f() {\n    for (const Option& option : kOptions) {\n        use(QLatin1String(option.help));\n    }\n}\n',
     [11]),
    ("designated_field",
     'struct Option {\n    const char* name;\n};\nconst Option kOne = {.name = "이름"};\n'
     'QString f() {\n    return QLatin1String(kOne.name);\n}\n', [6]),
    ("member_set_by_a_constructor",
     'class Label {\npublic:\n    explicit Label(bool on) : m_count(1), m_text(on ? "켜짐" : "off") {}\n'
     '    QString text() const;\nprivate:\n    int m_count;\n    const char* m_text;\n};\n'
     'QString Label::text() const\n{\n    return QString::fromLatin1(m_text);\n}\n', [11]),
    ("byte_array_of_korean",
     'QString f() {\n    const QByteArray bytes("한글");\n    return QString::fromLatin1(bytes);\n}\n', [3]),
    # Passing: ASCII everywhere, and Korean read as UTF-8 or translated.
    ("ascii_only",
     '#include "texts.h"\nQString f(const char* key) {\n    settings.value(QLatin1String(texts::kPath));\n'
     '    return QLatin1String(key) + QLatin1Char(\'/\') + "ok"_L1;\n}\nvoid g() {\n    f("ok");\n}\n', []),
    ("korean_read_as_utf8",
     '#include "texts.h"\nQString f() {\n    return QString::fromUtf8(texts::kBusy) + QStringLiteral("한글")\n'
     '        + QObject::tr("한글") + QLatin1String("ok");\n}\n', []),
    ("same_name_elsewhere_is_a_qstring",
     'void a() {\n    const QString text = QStringLiteral("한글");\n    show(text);\n}\n'
     'QString b(const char* text) {\n    return QLatin1String(text);\n}\nvoid c() {\n    b("ok");\n}\n', []),
    ("korean_into_a_qstring_parameter",
     'static QString show(const QString& title, const char* key) {\n    return title + QLatin1String(key);\n}\n'
     'void g() {\n    show(QStringLiteral("제목"), "ok");\n    show(QString::fromUtf8("제목"), "ok");\n}\n', []),
]


def run_case(name, source, expected):
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "texts.h"), "w", encoding="utf-8") as header:
            header.write(HEADER)
        path = os.path.join(folder, "case.cpp")
        with open(path, "w", encoding="utf-8") as case:
            case.write(source)
        problems, sites = latin1_check.check([folder])
    lines = sorted({int(problem.split(":")[1]) for problem in problems if problem.startswith(path + ":")})
    others = [problem for problem in problems if not problem.startswith(path + ":")]
    failures = []
    if sites == 0:
        failures.append("%s: no conversion found" % name)
    if lines != expected or others:
        failures.append("%s: reported lines %s, expected %s\n  %s" % (name, lines, expected, "\n  ".join(problems)))
    return failures


def main():
    failures = []
    for name, source, expected in CASES:
        failures += run_case(name, source, expected)
    for failure in failures:
        print(failure)
    print("%d cases, %d failed" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
