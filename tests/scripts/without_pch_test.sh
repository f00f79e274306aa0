#!/usr/bin/env bash
# Runs scripts/without-pch.py of the source tree $1 on a small tree of its
# own (a copy of the script in scripts/, sources in app/, a compile database
# of g++ commands): a header a source includes first is left to that source's
# compile, any other header is compiled alone, and a missing include is
# caught either way.
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# new_case <name>: a tree with app/io/reader.cpp, whose first line of code
# includes "io/reader.h" (after a comment), then <string> and "io/buffer.h";
# app/io/writer.cpp defines something before it includes "io/writer.h".
new_case() {
  case_name=$1
  tree="$work/$case_name"
  mkdir -p "$tree/scripts" "$tree/app/io" "$tree/build"
  cp "$src/scripts/without-pch.py" "$tree/scripts/"
  cat >"$tree/app/io/reader.h" <<'CODE'
#pragma once
#include <vector>
std::vector<int> readAll();
CODE
  cat >"$tree/app/io/reader.cpp" <<'CODE'
// The reader. /* not a block comment's start
/* A block comment
   #include "io/buffer.h" */
#include "io/reader.h"
#include <string>
#include "io/buffer.h"
std::vector<int> readAll() { return {int(bufferName().size())}; }
CODE
  cat >"$tree/app/io/buffer.h" <<'CODE'
#pragma once
#include <string>
inline std::string bufferName() { return "buffer"; }
CODE
  cat >"$tree/app/io/writer.h" <<'CODE'
#pragma once
#include <string>
std::string written();
CODE
  cat >"$tree/app/io/writer.cpp" <<'CODE'
#define WRITER_NAME "writer"
#include "io/writer.h"
std::string written() { return WRITER_NAME; }
CODE
  local file entries=""
  for file in reader writer; do
    entries+="${entries:+,}{\"directory\": \"$tree/build\", \"file\": \"$tree/app/io/$file.cpp\",
      \"command\": \"g++ -std=c++17 -I$tree/app -o $file.o -c $tree/app/io/$file.cpp\"}"
  done
  echo "[$entries]" >"$tree/build/compile_commands.json"
}

run_check() {
  LC_ALL=C python3 "$tree/scripts/without-pch.py" "$tree/build" 2 >"$tree/out" 2>&1
}

# --- Clean: both sources, and the two headers no source includes first.
new_case clean
run_check
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$tree/out")"
grep -q "4 of 4 files of app/ and core/ (2 sources, 2 headers alone; 1 more headers read first by a source)" \
  "$tree/out" || fail "summary: $(cat "$tree/out")"

# --- A missing include in a header compiled alone (buffer.h leans on the
# <string> its includer reads first) fails that header alone.
new_case missing-in-header-alone
sed -i '/#include <string>/d' "$tree/app/io/buffer.h"
run_check
rc=$?
[ "$rc" -eq 1 ] || fail "exit code $rc: $(cat "$tree/out")"
grep -q "FAILED app/io/buffer.h" "$tree/out" || fail "buffer.h not reported: $(cat "$tree/out")"
grep -q "FAILED app/io/reader.cpp" "$tree/out" && fail "reader.cpp reported: $(cat "$tree/out")"

# --- A header read after a definition is compiled alone too: writer.h
# without its <string> fails alone, though writer.cpp compiles.
new_case missing-in-header-after-define
sed -i '/#include <string>/d' "$tree/app/io/writer.h"
sed -i '1a #include <string>' "$tree/app/io/writer.cpp"
run_check
rc=$?
[ "$rc" -eq 1 ] || fail "exit code $rc: $(cat "$tree/out")"
grep -q "FAILED app/io/writer.h" "$tree/out" || fail "writer.h not reported: $(cat "$tree/out")"

# --- A missing include in a header its source reads first (not compiled
# alone) is caught by that source's compile.
new_case missing-in-header-read-first
sed -i '/#include <vector>/d' "$tree/app/io/reader.h"
run_check
rc=$?
[ "$rc" -eq 1 ] || fail "exit code $rc: $(cat "$tree/out")"
grep -q "FAILED app/io/reader.cpp" "$tree/out" || fail "reader.cpp not reported: $(cat "$tree/out")"
grep -q "'vector' in namespace 'std' does not name a template type" "$tree/out" \
  || fail "no compiler error: $(cat "$tree/out")"
grep -q "FAILED app/io/reader.h" "$tree/out" && fail "reader.h compiled alone: $(cat "$tree/out")"

finish "without-pch"
