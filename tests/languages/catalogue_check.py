"""Fails when a text the program passes through its translation catalogues
has no Korean entry in the compiled catalogues, or when a text of the
designs marked for translation is not Korean itself.

    python3 catalogue_check.py --lupdate LUPDATE --lconvert LCONVERT
        --qm CATALOGUE.qm [--qm ...] --sources DIR [--sources ...]
        --designs DIR [--designs ...]

The texts of the C++ sources are collected with lupdate (tr(), the
QT_TR_NOOP/QT_TRANSLATE_NOOP markers and QCoreApplication::translate with
literal texts) into a temporary catalogue; the compiled catalogues are read
back with lconvert. Every (context, source) pair found in the sources must
have a non-empty translation in one of the compiled catalogues, since the
program installs all of them at once; a source text that is Korean itself
needs none. lupdate's complaints about contexts it
had to guess fail the check too: a guessed context is not the one the
program looks the text up in.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

HANGUL = re.compile("[\uac00-\ud7a3]")
# @tr("text") and @tr("context" => "text") in the designs.
DESIGN_TR = re.compile(r'@tr\(\s*(?:"((?:[^"\\]|\\.)*)"\s*=>\s*)?"((?:[^"\\]|\\.)*)"')


def messages(ts_path):
    """(context, source) -> translation text (None when unfinished or empty)."""
    found = {}
    for context in ElementTree.parse(ts_path).getroot().iter("context"):
        name = context.findtext("name") or ""
        for message in context.iter("message"):
            source = message.findtext("source") or ""
            translation = message.find("translation")
            text = None
            if translation is not None and translation.get("type") not in ("unfinished", "obsolete", "vanished"):
                numerus = [form.text or "" for form in translation.iter("numerusform")]
                text = "".join(numerus) if numerus else (translation.text or "")
            found[(name, source)] = text or None
    return found


def source_texts(lupdate, sources, workdir):
    ts_path = os.path.join(workdir, "sources.ts")
    run = subprocess.run([lupdate, "-extensions", "c,cpp,h", "-locations", "absolute", "-no-obsolete"]
                         + sources + ["-ts", ts_path], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        raise SystemExit("lupdate failed:\n" + run.stdout + run.stderr)
    complaints = [line for line in (run.stdout + run.stderr).splitlines()
                  if re.search(r":\d+: ", line)]
    where = {}
    for context in ElementTree.parse(ts_path).getroot().iter("context"):
        name = context.findtext("name") or ""
        for message in context.iter("message"):
            location = message.find("location")
            place = "%s:%s" % (location.get("filename"), location.get("line")) if location is not None else "?"
            where[(name, message.findtext("source") or "")] = place
    return where, complaints


def compiled_texts(lconvert, catalogues, workdir):
    found = {}
    for index, qm in enumerate(catalogues):
        if not os.path.isfile(qm):
            raise SystemExit("no compiled catalogue at %s" % qm)
        ts_path = os.path.join(workdir, "compiled-%d.ts" % index)
        subprocess.run([lconvert, "-i", qm, "-o", ts_path], check=True, timeout=60)
        for key, text in messages(ts_path).items():
            if text:
                found[key] = text
    return found


def design_problems(folders):
    problems = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "**", "*.slint"), recursive=True)):
            with open(path, encoding="utf-8") as design:
                text = design.read()
            for match in DESIGN_TR.finditer(text):
                if not HANGUL.search(match.group(2)):
                    line = text.count("\n", 0, match.start()) + 1
                    problems.append("%s:%d: design text without Korean: %r" % (path, line, match.group(2)))
    return problems


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--lupdate", required=True)
    parser.add_argument("--lconvert", required=True)
    parser.add_argument("--qm", action="append", required=True)
    parser.add_argument("--sources", action="append", required=True)
    parser.add_argument("--designs", action="append", default=[])
    options = parser.parse_args(argv)

    with tempfile.TemporaryDirectory() as workdir:
        used, complaints = source_texts(options.lupdate, options.sources, workdir)
        compiled = compiled_texts(options.lconvert, options.qm, workdir)

    problems = ["lupdate: " + line for line in complaints]
    for (context, source), place in sorted(used.items(), key=lambda item: item[1]):
        # A text written in Korean is shown as it is.
        if (context, source) not in compiled and not HANGUL.search(source):
            problems.append("%s: no Korean entry in context %r for %r" % (place, context, source))
    problems += design_problems(options.designs)
    if not used:
        problems.append("no translatable text found in %s" % ", ".join(options.sources))
    for problem in problems:
        print(problem)
    print("%d translatable texts, %d compiled entries, %d problems" % (len(used), len(compiled), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
