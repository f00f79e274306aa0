#!/usr/bin/env python3
"""Compiles every source and every header under app/ and core/ without the
precompiled header, syntax only, with the flags a configured build gives it,
so that a file that leans on what the precompiled header brings (a header
without its #include <optional>, say) fails here instead of building by luck.
Each header is compiled alone, as the only include of a translation unit, with
the flags of its own source (the .cpp of the same name), else of another
source of its folder or the nearest folder above: a header that needs its
includers to include something first fails too. A header that a C++ source
includes before anything else (foo.cpp whose first line of code is
#include "foo.h") is not compiled alone: that source's compile already reads
it with nothing before it.

    scripts/without-pch.py [build-dir] [jobs]

build-dir: a configured and built flavour whose compile database lists the
sources (default build/asan; its generated headers must exist). jobs: parallel
compiles (default $CMAKE_BUILD_PARALLEL_LEVEL, else the processor count).
Exit code 0 when every file compiles, 1 when one does not (its errors are
printed), 2 when the build folder has no compile database.
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import time

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CHECKED = ("app", "core")
HEADER_SUFFIXES = (".h", ".hpp")
PCH_SUFFIXES = ("cmake_pch.hxx", "cmake_pch.h")
COMMENTS = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)
FIRST_INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def without_pch(arguments, source):
    """The compile command of `source` with the precompiled header's forced
    include and its validity warning taken out, no object written and no
    source named (the caller appends what to compile)."""
    out = []
    skip = False
    for i, argument in enumerate(arguments):
        if skip:
            skip = False
        elif argument == "-include" and i + 1 < len(arguments) and arguments[i + 1].endswith(PCH_SUFFIXES):
            skip = True
        elif argument.startswith("-include") and argument.endswith(PCH_SUFFIXES):
            pass
        elif argument in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif argument in ("-c", "-Winvalid-pch", "-MD", "-MMD", source):
            pass
        else:
            out.append(argument)
    return out + ["-fsyntax-only"]


def first_include(path, directory, arguments):
    """The header `path`'s first line of code includes (#include "..."),
    resolved as the compiler would (the source's folder, then the -iquote and
    -I folders of its command); None when the source begins otherwise or the
    header is not found."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # Comments out (a string, matched whole, stays), then the first line
    # that holds anything.
    code = COMMENTS.sub(lambda m: m.group(0) if m.group(0).startswith('"') else " ", text)
    first = next((line for line in code.splitlines() if line.strip()), "")
    match = FIRST_INCLUDE.fullmatch(first.rstrip())
    if not match:
        return None
    folders = [os.path.dirname(path)]
    for i, argument in enumerate(arguments):
        for flag in ("-iquote", "-I"):
            if argument == flag and i + 1 < len(arguments):
                folders.append(arguments[i + 1])
            elif argument.startswith(flag) and len(argument) > len(flag):
                folders.append(argument[len(flag):])
    for folder in folders:
        candidate = os.path.normpath(os.path.join(directory, folder, match.group(1)))
        if os.path.isfile(candidate):
            return candidate
    return None


def jobs_of(build):
    """(file relative to the top, folder to run in, command, standard input)
    for every source and header of app/ and core/ but the headers a source
    includes first, and how many those are; None without a database."""
    database = os.path.join(build, "compile_commands.json")
    if not os.path.isfile(database):
        return None
    with open(database) as f:
        listed = json.load(f)
    sources = {}
    for entry in listed:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, TOP)
        if rel.split(os.sep)[0] in CHECKED and rel not in sources:
            arguments = entry.get("arguments") or shlex.split(entry["command"])
            sources[rel] = (entry["directory"], without_pch(arguments, entry["file"]))
    jobs = [(rel, directory, command + [os.path.join(TOP, rel)], None)
            for rel, (directory, command) in sorted(sources.items())]

    cxx_by_folder = {}
    first_included = set()
    for rel in sorted(sources):
        if not rel.endswith(".c"):
            cxx_by_folder.setdefault(os.path.dirname(rel), []).append(rel)
            directory, command = sources[rel]
            header = first_include(os.path.join(TOP, rel), directory, command)
            if header:
                first_included.add(os.path.relpath(header, TOP))
    for folder in CHECKED:
        for root, _, files in os.walk(os.path.join(TOP, folder)):
            for name in sorted(files):
                if not name.endswith(HEADER_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(root, name), TOP)
                if rel in first_included:
                    continue
                stem = os.path.splitext(rel)[0]
                near = os.path.dirname(rel)
                while near and near not in cxx_by_folder:
                    near = os.path.dirname(near)
                if not near:
                    jobs.append((rel, None, None, None))
                    continue
                own = [s for s in cxx_by_folder[near] if os.path.splitext(s)[0] == stem]
                directory, command = sources[(own or cxx_by_folder[near])[0]]
                jobs.append((rel, directory, command + ["-x", "c++", "-"],
                             f'#include "{os.path.join(TOP, rel)}"\n'))
    return jobs, len(first_included)


def compile_one(job):
    rel, directory, command, text = job
    if command is None:
        return rel, 1, "no source of app/ or core/ in its folder or above gives it compile flags\n"
    run = subprocess.run(command, cwd=directory, input=text, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, stdin=None if text is not None else subprocess.DEVNULL)
    return rel, run.returncode, run.stdout


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(TOP, "build", "asan"))
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
                                                                   or os.cpu_count())
    jobs, read_first = jobs_of(build) or (None, 0)
    if not jobs:
        print(f"without-pch: no sources of app/ or core/ in {build}/compile_commands.json "
              "(configure and build that flavour first)", file=sys.stderr)
        return 2
    start = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, parallel)) as pool:
        for rel, code, output in pool.map(compile_one, jobs):
            if code != 0:
                failed.append(rel)
                print(f"without-pch: {rel} does not compile without the precompiled header:\n{output}", flush=True)
    headers = sum(1 for job in jobs if job[0].endswith(HEADER_SUFFIXES))
    print(f"without-pch: {len(jobs) - len(failed)} of {len(jobs)} files of app/ and core/ ({len(jobs) - headers} "
          f"sources, {headers} headers alone; {read_first} more headers read first by a source) compile "
          f"without the precompiled header "
          f"({time.monotonic() - start:.0f} s, {parallel} jobs)")
    for rel in failed:
        print(f"without-pch: FAILED {rel}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
