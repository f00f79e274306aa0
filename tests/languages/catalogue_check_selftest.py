"""Runs catalogue_check.py against small fixtures: a source whose texts all
have Korean entries passes; a text without an entry, an empty entry, a
tr() whose context lupdate has to guess and an English design text each
fail it.

    python3 catalogue_check_selftest.py --lupdate L --lconvert C --lrelease R
"""

import argparse
import contextlib
import io
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue_check  # noqa: E402

SOURCE = """#include <QCoreApplication>
struct Texts { Q_DECLARE_TR_FUNCTIONS(Greeter) };
QString hello() { return Texts::tr("Hello"); }
QString bye() { return QCoreApplication::translate("Greeter", "Goodbye %1"); }
QString mark() { return QString::fromLatin1(QT_TRANSLATE_NOOP("Stage", "warming up")); }
QString korean() { return Texts::tr("이미 한국어입니다"); }
"""
GUESSED = """namespace Helpers { QString tr(const char*); QString f() { return tr("Guessed"); } }
"""
ENTRIES = {("Greeter", "Hello"): "안녕하세요", ("Greeter", "Goodbye %1"): "%1 안녕히 가세요",
           ("Stage", "warming up"): "준비 중"}
DESIGN_KOREAN = 'export component A { Text { text: @tr("확인"); } Text { text: @tr("Ctx" => "취소"); } }\n'
DESIGN_ENGLISH = 'export component B { Text { text: @tr("Ctx" => "Cancel"); } }\n'


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def catalogue(folder, lrelease, entries):
    lines = ['<?xml version="1.0" encoding="utf-8"?>', "<!DOCTYPE TS>", '<TS version="2.1" language="ko_KR">']
    for (context, source), translation in entries.items():
        lines += ["<context><name>%s</name><message><source>%s</source>" % (context, source),
                  "<translation>%s</translation></message></context>" % translation]
    lines.append("</TS>")
    ts = os.path.join(folder, "fixture.ts")
    qm = os.path.join(folder, "fixture.qm")
    write(ts, "\n".join(lines) + "\n")
    subprocess.run([lrelease, "-silent", ts, "-qm", qm], check=True, timeout=60)
    return qm


def check(tools, qm, sources, designs):
    arguments = ["--lupdate", tools.lupdate, "--lconvert", tools.lconvert, "--qm", qm, "--sources", sources]
    for folder in designs:
        arguments += ["--designs", folder]
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        code = catalogue_check.main(arguments)
    return code, output.getvalue()


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--lupdate", required=True)
    parser.add_argument("--lconvert", required=True)
    parser.add_argument("--lrelease", required=True)
    tools = parser.parse_args(argv)
    failures = []
    with tempfile.TemporaryDirectory() as root:
        sources = os.path.join(root, "src")
        guessed = os.path.join(root, "guessed")
        designs = os.path.join(root, "ui")
        english = os.path.join(root, "ui-english")
        for folder in (sources, guessed, designs, english):
            os.makedirs(folder)
        write(os.path.join(sources, "texts.cpp"), SOURCE)
        write(os.path.join(guessed, "texts.cpp"), SOURCE + GUESSED)
        write(os.path.join(designs, "a.slint"), DESIGN_KOREAN)
        write(os.path.join(english, "a.slint"), DESIGN_KOREAN)
        write(os.path.join(english, "b.slint"), DESIGN_ENGLISH)

        complete = catalogue(root, tools.lrelease, ENTRIES)
        cases = [("complete", complete, sources, [designs], 0, None)]
        for missing in ENTRIES:
            partial = dict(ENTRIES)
            del partial[missing]
            folder = tempfile.mkdtemp(dir=root)
            cases.append(("without %s" % (missing,), catalogue(folder, tools.lrelease, partial), sources, [designs],
                          1, missing[1]))
        folder = tempfile.mkdtemp(dir=root)
        emptied = dict(ENTRIES)
        emptied[("Greeter", "Hello")] = ""
        cases.append(("empty translation", catalogue(folder, tools.lrelease, emptied), sources, [designs], 1,
                      "'Hello'"))
        cases.append(("guessed context", complete, guessed, [designs], 1, "lacks Q_OBJECT"))
        cases.append(("english design", complete, sources, [english], 1, "'Cancel'"))

        for name, qm, folder, design_folders, expected, mention in cases:
            code, output = check(tools, qm, folder, design_folders)
            if code != expected or (mention is not None and mention not in output):
                failures.append("%s: exit %d (expected %d), output:\n%s" % (name, code, expected, output))
    for failure in failures:
        print("FAIL", failure)
    print("%d of the self-test's cases failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
