#!/usr/bin/env bash
# Runs scripts/test of the source tree $1 in a small tree of its own: the
# script, its helpers and the project's CMake conventions copied, stand-ins
# for set-up and build, and GoogleTest programs of planted cases defined
# with kivo_discover_gtests. A case that skips itself is reported as skipped
# (by CTest and in the script's closing list, with its reason) and leaves the
# exit status 0; a run of the whole suite leaves the tracked files as they
# were (the tree is a git checkout of its own), writes the tests that still
# exist and took a second or more to the build folder's test-durations.txt,
# and rewrites tests/test-durations.txt only when asked; the check of that
# file finds a test that is gone and a slow one that is missing, which costs
# the run nothing but a warning.
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# The cases choose these themselves: a run that refreshes the tracked file
# (KIVO_UPDATE_TEST_DURATIONS=1 bash scripts/test) must not pass its wish on.
unset KIVO_UPDATE_TEST_DURATIONS KIVO_TEST_JOBS

tree="$work/tree"
mkdir -p "$tree/scripts/test.d" "$tree/cmake" "$tree/tests" "$tree/planted"
cp "$src/scripts/test" "$src/scripts/test-results.py" "$tree/scripts/"
cp "$src/cmake/KivoBuild.cmake" "$tree/cmake/"
echo 'true' >"$tree/scripts/setup"
cat >"$tree/scripts/build" <<'SCRIPT'
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake -S "$top/planted" -B "$top/build/$1" -G Ninja >/dev/null && cmake --build "$top/build/$1" >/dev/null
SCRIPT
cat >"$tree/planted/CMakeLists.txt" <<'CODE'
cmake_minimum_required(VERSION 3.25)
project(planted CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_SOURCE_DIR}/../cmake/KivoBuild.cmake)
add_executable(planted planted.cpp)
target_link_libraries(planted PRIVATE GTest::gtest_main)
kivo_discover_gtests(planted PROPERTIES LABELS planted)
add_executable(planted_slow planted_slow.cpp)
target_link_libraries(planted_slow PRIVATE GTest::gtest_main)
kivo_discover_gtests(planted_slow PROPERTIES LABELS slow)
CODE
cat >"$tree/planted/planted.cpp" <<'CODE'
#include <gtest/gtest.h>
#include <cstdlib>
TEST(Planted, Passes) { EXPECT_EQ(1 + 1, 2); }
TEST(Planted, SkipsWithoutItsTool) { GTEST_SKIP() << "no planted tool here"; }
TEST(Planted, FailsWhenAsked) { EXPECT_EQ(std::getenv("PLANTED_FAIL"), nullptr); }
CODE
# A test that takes a second or more, so that the durations file keeps it.
cat >"$tree/planted/planted_slow.cpp" <<'CODE'
#include <gtest/gtest.h>
#include <chrono>
#include <thread>
TEST(Planted, TakesASecond) { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
CODE
printf 'Gone.Test 1 99.0\nPlanted.TakesASecond 1 5.0\n' >"$tree/tests/test-durations.txt"
echo 'build/' >"$tree/.gitignore"
git -C "$tree" init -q && git -C "$tree" add -A \
  && git -C "$tree" -c user.name=test -c user.email=test@localhost commit -qm tree \
  || fail "no git checkout of the tree"

run_test_script() {
  (cd "$tree" && KIVO_TEST_JOBS=4 bash scripts/test "$@") >"$work/out" 2>&1
}

check_durations() {
  (cd "$tree/build/asan" && ctest --show-only=json-v1) >"$work/tests.json" \
    && python3 "$tree/scripts/test-results.py" check "$work/tests.json" "$tree/tests/test-durations.txt" \
      >"$work/check" 2>&1
}

# The files of the checkout that the run changed (none, for a normal run).
changed_files() {
  git -C "$tree" status --porcelain
}

# --- The whole suite with a durations file that names a test that is gone:
# the run says so and passes; the tracked file stays as it was, and the
# build folder gets this run's durations without the test that is gone.
case_name=stale-durations
run_test_script
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$work/out")"
grep -qx 'Gone.Test: listed, but no such test' "$work/out" || fail "no word of the stale entry: $(cat "$work/out")"
grep -q 'tests/test-durations.txt is out of date' "$work/out" || fail "no word of the stale file: $(cat "$work/out")"
grep -q '100% tests passed' "$work/out" || fail "a test failed: $(cat "$work/out")"
[ -z "$(changed_files)" ] || fail "the run changed the checkout: $(changed_files)"
measured="$tree/build/asan/test-durations.txt"
grep -q '^Planted.TakesASecond 1 [0-9.]*$' "$measured" || fail "the long test is not measured: $(cat "$measured")"
grep -q '^Gone.Test ' "$measured" && fail "the test that is gone is still listed"

# --- Asked for, the tracked file is rewritten from the run.
case_name=durations-on-request
KIVO_UPDATE_TEST_DURATIONS=1 run_test_script
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$work/out")"
[ "$(changed_files)" = " M tests/test-durations.txt" ] || fail "changed files: $(changed_files)"
grep -q '^Planted.TakesASecond 1 [0-9.]*$' "$tree/tests/test-durations.txt" \
  || fail "the long test is not listed: $(cat "$tree/tests/test-durations.txt")"
grep -q '^Gone.Test ' "$tree/tests/test-durations.txt" && fail "the test that is gone is still listed"
git -C "$tree" checkout -q -- tests/test-durations.txt

# --- The rewrite from CTest's timing data keeps the listed tests of a second
# or more, longest first (the data written here, not measured), whatever
# became of CTest's log of the run.
case_name=durations-threshold
printf '%s\n' 'Planted.Passes 1 0.9' 'Planted.TakesASecond 3 1.5' 'Planted.SkipsWithoutItsTool 2 4.3' \
  'Gone.Test 1 9.0' '---' 'Planted.FailsWhenAsked' >"$tree/build/asan/Testing/Temporary/CTestCostData.txt"
: >"$tree/build/asan/Testing/Temporary/LastTest.log"
python3 "$tree/scripts/test-results.py" durations "$tree/build/asan" \
  "$tree/build/asan/Testing/Temporary/KivoTestList.json" "$work/durations.txt" >/dev/null
[ "$(cat "$work/durations.txt")" = "$(printf 'Planted.SkipsWithoutItsTool 1 4.3\nPlanted.TakesASecond 1 1.5')" ] \
  || fail "rewritten from the timing data: $(cat "$work/durations.txt")"

# --- The whole suite again: one skip, reported as such; status 0.
case_name=whole-suite
run_test_script
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$work/out")"
grep -Eq 'Test +#[0-9]+: Planted\.SkipsWithoutItsTool \.+\*\*\*Skipped' "$work/out" \
  || fail "CTest did not report the skip: $(cat "$work/out")"
grep -q 'Planted.SkipsWithoutItsTool (Skipped)' "$work/out" || fail "not in CTest's summary: $(cat "$work/out")"
grep -Eq 'Planted\.Passes \.+ +Passed' "$work/out" || fail "the passing case: $(cat "$work/out")"
grep -qx '1 test skipped:' "$work/out" || fail "no count of skips: $(cat "$work/out")"
grep -qx '  Planted.SkipsWithoutItsTool: no planted tool here' "$work/out" \
  || fail "no skip with its reason: $(cat "$work/out")"
[ -z "$(changed_files)" ] || fail "the run changed the checkout: $(changed_files)"

# --- The durations check alone: a slow test that is not listed.
case_name=durations-check
printf 'Planted.Passes 1 1.0\n' >"$tree/tests/test-durations.txt"
check_durations && fail "a slow test missing passed the check"
grep -qx 'Planted.TakesASecond: labelled slow, but not listed' "$work/check" \
  || fail "missing slow test: $(cat "$work/check")"

# --- Part of the suite: no skip among what ran, and the durations file is
# left as it was.
case_name=selected-tests
printf 'Planted.TakesASecond 1 7.0\n' >"$tree/tests/test-durations.txt"
run_test_script -R Passes
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$work/out")"
grep -qx '0 tests skipped' "$work/out" || fail "count of skips: $(cat "$work/out")"
[ "$(cat "$tree/tests/test-durations.txt")" = "Planted.TakesASecond 1 7.0" ] \
  || fail "durations rewritten after part of the suite: $(cat "$tree/tests/test-durations.txt")"

# --- A failure beside the skip: the status says so, the skip is still listed.
case_name=failure-and-skip
PLANTED_FAIL=1 run_test_script
rc=$?
[ "$rc" -ne 0 ] || fail "exit code 0 with a failed test: $(cat "$work/out")"
grep -qx '  Planted.SkipsWithoutItsTool: no planted tool here' "$work/out" || fail "skip list: $(cat "$work/out")"

finish "test script"
