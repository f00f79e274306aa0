# Sourced by the script tests of this folder, with the source tree as $1:
# `src` (that tree), `work` (a temporary folder, removed at exit), `fail`
# (counts a failed check of the current `case_name`) and `finish` (the exit
# status, and a line saying so).
set -uo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $case_name: $*" >&2
  failures=$((failures + 1))
}

# finish <what passed>
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
