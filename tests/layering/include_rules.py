#!/usr/bin/env python3
"""Which application folder may include which: the stream's side never reaches
into the launcher's folder, the launcher window's design or the command-line
actions' folder, the launcher never into the stream window's input handler,
and the host backend never into the stream's side. Scans every C and C++ source
below app/ and prints each forbidden include with the rule it breaks; then the
link lines (target_link_libraries) of every CMakeLists.txt below app/, where a
library of one folder linking a library of a folder it may not include is the
same break at the level of the libraries, which no include shows.

    include_rules.py <source-top>   exit 0: none; 1: forbidden includes or
                                    links found
    include_rules.py --self-test    the scan on small trees of its own: each
                                    rule is found, in each spelling of an
                                    include and of a link line, and a clean
                                    tree passes
"""
import os
import re
import sys
import tempfile

# (including folder, included folder, why), paths relative to app/. A folder
# covers its sub-folders.
RULES = [
    ("streaming", "frontend",
     "the stream's side does not use the launcher's folder (the in-stream toolbar lives in streaming/toolbar)"),
    ("streaming", "ui/launcher",
     "the stream's side does not link the launcher window's design"),
    ("frontend", "streaming/input",
     "the launcher does not use the stream window's input handler (the gamepad listing lives in shell)"),
    ("streaming", "cli",
     "the stream's side does not use the command-line actions (their host search and events live in streaming)"),
    ("backend", "streaming",
     "the host backend does not use the stream's side (the models' sessions come from the factory it registers)"),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def resolve(top, source, included):
    """The included file's path relative to app/, as the compiler finds it:
    beside the source first, then in app/ and the top folder (the project's
    include folders); None for a file outside app/ or not found (the system's)."""
    app = os.path.join(top, "app")
    for base in (os.path.dirname(source), app, top):
        candidate = os.path.normpath(os.path.join(base, included))
        if os.path.isfile(candidate):
            rel = os.path.relpath(candidate, app)
            return None if rel.startswith("..") else rel.replace(os.sep, "/")
    return None


def violations(top):
    app = os.path.join(top, "app")
    found = []
    for root, _, files in os.walk(app):
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            source = os.path.join(root, name)
            rel_source = os.path.relpath(source, app).replace(os.sep, "/")
            with open(source, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = resolve(top, source, m.group(1))
                    if target is None:
                        continue
                    for source_folder, target_folder, why in RULES:
                        if inside(rel_source, source_folder) and inside(target, target_folder):
                            found.append(f"app/{rel_source}:{number}: includes app/{target}: {why}")
    return found


LIBRARY = re.compile(r"\b(?:kivo_add_library|add_library)\s*\(\s*([A-Za-z0-9_]+)")
LINK = re.compile(r"\btarget_link_libraries\s*\(")
WORD = re.compile(r"[A-Za-z0-9_:$<>{}.+-]+")


def cmake_text(path):
    """The file's text with its comments blanked (line numbers kept)."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return "".join(re.sub(r"#.*", "", line) for line in f)


def cmake_files(app):
    for root, dirs, files in os.walk(app):
        dirs.sort()
        if "CMakeLists.txt" in files:
            yield os.path.join(root, "CMakeLists.txt")


def link_violations(top):
    """The link lines of app/'s CMakeLists.txt files that break a rule: the
    linking library's folder is the one of the file that defines it, and so is
    the linked library's."""
    app = os.path.join(top, "app")
    folder_of = {}
    texts = []
    for path in cmake_files(app):
        folder = os.path.relpath(os.path.dirname(path), app).replace(os.sep, "/")
        text = cmake_text(path)
        texts.append((path, text))
        for m in LIBRARY.finditer(text):
            folder_of[m.group(1)] = folder
    found = []
    for path, text in texts:
        rel_path = os.path.relpath(path, top).replace(os.sep, "/")
        for m in LINK.finditer(text):
            end = text.find(")", m.end())
            end = len(text) if end < 0 else end
            words = [(w.group(0), m.end() + w.start()) for w in WORD.finditer(text, m.end(), end)]
            if not words or words[0][0] not in folder_of:
                continue
            target = words[0][0]
            for name, at in words[1:]:
                if name not in folder_of:
                    continue
                line = text.count("\n", 0, at) + 1
                for source_folder, target_folder, why in RULES:
                    if inside(folder_of[target], source_folder) and inside(folder_of[name], target_folder):
                        found.append(f"{rel_path}:{line}: {target} (app/{folder_of[target]}) links {name} "
                                     f"(app/{folder_of[name]}): {why}")
    return found


def check(top):
    if not os.path.isdir(os.path.join(top, "app", "streaming")):
        print(f"no app/streaming below {top}", file=sys.stderr)
        return 2
    found = violations(top)
    links = link_violations(top)
    for line in found + links:
        print(line)
    print(f"{len(found)} forbidden include(s), {len(links)} forbidden link(s)")
    return 1 if found or links else 0


def self_test():
    def scan(files):
        with tempfile.TemporaryDirectory(prefix="include-rules-") as top:
            for path, text in files.items():
                full = os.path.join(top, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as f:
                    f.write(text)
            return violations(top) + link_violations(top)

    streaming_cmake = ("kivo_add_library(kivo_host_action hostaction.h)\n"
                       "kivo_add_library(kivo_stream_process streamprocess.cpp)\n"
                       "target_link_libraries(kivo_host_action PUBLIC kivo_backend Qt6::Core)\n")
    headers = {
        "app/cli/CMakeLists.txt": "kivo_add_library(kivo_cli pair.h pair.cpp)\n"
                                  "target_link_libraries(kivo_cli PUBLIC kivo_host_action kivo_backend)\n",
        "app/streaming/CMakeLists.txt": streaming_cmake,
        "app/frontend/CMakeLists.txt": "kivo_add_library(kivo_frontend slintfrontend.cpp)\n"
                                       "target_link_libraries(kivo_frontend PRIVATE kivo_backend)\n",
        "app/backend/CMakeLists.txt": "kivo_add_library(kivo_backend nvhttp.cpp)\n",
        "app/frontend/launcherthing.h": "#pragma once\n",
        "app/ui/launcher/kivowindow.h": "#pragma once\n",
        "app/streaming/input/streaminputhandler.h": "#pragma once\n",
        "app/streaming/toolbar/streamingtoolbar.h": "#pragma once\n",
        "app/shell/gamepadlisting.h": "#pragma once\n",
        "app/cli/actioncommandlineparsers.h": "#pragma once\n",
        "app/streaming/launcherevents.h": "#pragma once\n",
        "app/streaming/session.h": "#pragma once\n",
        "app/backend/modelsessions.h": "#pragma once\n",
    }
    # (case, the source, how many findings)
    cases = [
        ("clean tree", {"app/streaming/session.cpp": '#include "streaming/toolbar/streamingtoolbar.h"\n'
                                                     '#include "shell/gamepadlisting.h"\n#include <vector>\n',
                        "app/frontend/slintfrontend.cpp": '#include "shell/gamepadlisting.h"\n'
                                                          '#include "ui/launcher/kivowindow.h"\n',
                        "app/cli/pair.h": '#include "streaming/launcherevents.h"\n',
                        "app/streaming/modelsessionfactory.cpp": '#include "backend/modelsessions.h"\n'}, 0),
        ("session includes the launcher's folder",
         {"app/streaming/session.cpp": '#include "frontend/launcherthing.h"\n'}, 1),
        ("a sub-folder of streaming, angle brackets",
         {"app/streaming/toolbar/toolbar.cpp": '#  include <frontend/launcherthing.h>\n'}, 1),
        ("a path relative to the source",
         {"app/streaming/video/render.cpp": '#include "../../frontend/launcherthing.h"\n'}, 1),
        ("the launcher window's design from the stream",
         {"app/streaming/toolbar/toolbar.h": '#include "ui/launcher/kivowindow.h"\n'}, 1),
        ("the launcher includes the stream input handler",
         {"app/frontend/slintfrontend.cpp": '#include "streaming/input/streaminputhandler.h"\n'}, 1),
        ("the stream process includes the command-line actions",
         {"app/streaming/streamprocess_p.h": '#include "cli/actioncommandlineparsers.h"\n'}, 1),
        ("the host models include the stream session",
         {"app/backend/modelsessions.cpp": '#include "streaming/session.h"\n'}, 1),
        ("a commented-out include is no include",
         {"app/streaming/session.cpp": '// #include "frontend/launcherthing.h"\n'}, 0),
        ("the stream process links the command-line actions",
         {"app/streaming/CMakeLists.txt": streaming_cmake + "target_link_libraries(kivo_stream_process PUBLIC\n"
                                                           "  kivo_host_action kivo_cli Qt6::Core)\n"}, 1),
        ("a sub-folder's library links the launcher's",
         {"app/streaming/toolbar/CMakeLists.txt": "kivo_add_library(kivo_stream_toolbar toolbar.cpp)\n"
                                                  "target_link_libraries(kivo_stream_toolbar PRIVATE kivo_frontend)\n"}, 1),
        ("the host backend links the stream's side",
         {"app/backend/CMakeLists.txt": "kivo_add_library(kivo_backend nvhttp.cpp)\n"
                                        "target_link_libraries(kivo_backend\n  PRIVATE Qt6::Core kivo_host_action)\n"}, 1),
        ("a commented-out link is no link",
         {"app/streaming/CMakeLists.txt": streaming_cmake + "# target_link_libraries(kivo_stream_process kivo_cli)\n"
                                                           "target_link_libraries(kivo_stream_process PUBLIC\n"
                                                           "  kivo_host_action # kivo_cli\n  Qt6::Core)\n"}, 0),
    ]
    failures = 0
    for name, sources, expected in cases:
        found = scan({**headers, **sources})
        if len(found) != expected:
            failures += 1
            print(f"FAIL: {name}: {len(found)} finding(s), expected {expected}: {found}")
    print(f"{len(cases) - failures} of {len(cases)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(check(sys.argv[1]))
