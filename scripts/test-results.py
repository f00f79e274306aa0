#!/usr/bin/env python3
"""What scripts/test does with a CTest run's records in a build folder.

    scripts/test-results.py skipped <build-dir>
        Prints how many tests the last run skipped and, for each, why (the
        lines its output gave before GoogleTest's "[  SKIPPED ]" line, else
        that line). Exit code 0 whatever it finds.

    scripts/test-results.py check <tests.json> <file>
        Whether the durations file <file> is current, without timing anything:
        it names no test that the listing <tests.json> (`ctest
        --show-only=json-v1`, taken before the run: CTest rewrites the
        folder's LastTest.log when it lists) lacks, and every test labelled
        slow. Exit code 0 when it is, 1 (with what is wrong) when not; a file
        out of date costs the run its order, scripts/test goes on.

    scripts/test-results.py durations <build-dir> <tests.json> <file>
        After a run of the whole suite: writes <file> (the build folder's
        test-durations.txt; the tracked one only on request) from CTest's timing
        data (Testing/Temporary/CTestCostData.txt, which keeps the entries of
        tests long gone) with the listed tests that took a second or more,
        longest first, in CTest's own format, so that a fresh build folder
        seeded with it starts them first.
"""
import json
import os
import re
import sys

TEST_LINE = re.compile(r"^\d+/\d+ Test: (.*)$")
SKIPPED_LINE = re.compile(r"^\[  SKIPPED \] ")
LONG_SECONDS = 1.0


def records(build):
    """(name, output lines, outcome lines) of each test of the last run, in
    the order of Testing/Temporary/LastTest.log."""
    path = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    found = []
    i = 0
    while i < len(lines):
        match = TEST_LINE.match(lines[i])
        i += 1
        if not match:
            continue
        while i < len(lines) and lines[i] != "Output:":
            i += 1
        i += 2  # "Output:" and the rule under it
        output = []
        while i < len(lines) and lines[i] != "<end of output>":
            output.append(lines[i])
            i += 1
        outcome = []
        while i < len(lines) and not TEST_LINE.match(lines[i]):
            outcome.append(lines[i])
            i += 1
        found.append((match.group(1), output, outcome))
    return found


def skip_reason(output):
    """GoogleTest prints "<file>:<line>: Skipped", the message, then the
    case's "[  SKIPPED ]" line: the message, else the file and line, else the
    first "[  SKIPPED ]" line (a test of another kind that prints one)."""
    for end, line in enumerate(output):
        if SKIPPED_LINE.match(line):
            for start in range(end - 1, -1, -1):
                if output[start].endswith(": Skipped"):
                    message = " ".join(text.strip() for text in output[start + 1:end] if text.strip())
                    return message or output[start]
            return line
    return "(no reason printed)"


def skipped(build):
    tests = [(name, skip_reason(output)) for name, output, outcome in records(build)
             if any(line.startswith("Skip regular expression found in output") for line in outcome)]
    print(f"{len(tests)} test{'' if len(tests) == 1 else 's'} skipped" + (":" if tests else ""))
    for name, reason in tests:
        print(f"  {name}: {reason}")
    return 0


def tests_of(listing):
    """(names, names labelled slow) of a `ctest --show-only=json-v1` listing."""
    with open(listing, encoding="utf-8") as f:
        tests = json.load(f)["tests"]
    names = {test["name"] for test in tests}
    slow = {test["name"] for test in tests
            if any(prop["name"] == "LABELS" and "slow" in prop["value"] for prop in test.get("properties", []))}
    return names, slow


def listed(target):
    """The test names of a durations file."""
    with open(target, encoding="utf-8") as f:
        return [line.rstrip("\n").rsplit(" ", 2)[0] for line in f if line.strip()]


def check(listing, target):
    names, slow = tests_of(listing)
    named = listed(target)
    problems = [f"{name}: listed, but no such test" for name in named if name not in names]
    problems += [f"{name}: labelled slow, but not listed" for name in sorted(slow) if name not in named]
    for problem in problems:
        print(problem)
    if problems:
        print(f"{target} is out of date: KIVO_UPDATE_TEST_DURATIONS=1 bash scripts/test rewrites it")
        return 1
    print(f"{target}: {len(named)} tests, all of them defined, every slow one among them")
    return 0


def durations(build, listing, target):
    names, _ = tests_of(listing)
    path = os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")
    costs = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line == "---":
                break
            parts = line.rsplit(" ", 2)
            if len(parts) != 3 or parts[0] not in names:
                continue
            cost = float(parts[2])
            if cost >= LONG_SECONDS:
                costs.append((parts[0], cost))
    if not costs:
        print(f"no timing data of the listed tests in {path}: {target} left as it was")
        return 0
    costs.sort(key=lambda entry: (-entry[1], entry[0]))
    text = "".join(f"{name} 1 {cost:.1f}\n" for name, cost in costs)
    old = open(target, encoding="utf-8").read() if os.path.isfile(target) else None
    if text != old:
        with open(target, "w", encoding="utf-8") as f:
            f.write(text)
    print(f"{len(costs)} tests of a second or more listed in {target}")
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "skipped":
        return skipped(argv[2])
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "durations":
        return durations(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
