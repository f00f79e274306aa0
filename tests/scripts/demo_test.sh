#!/usr/bin/env bash
# The demo's services module (what scripts/demo runs) with a stand-in
# launcher that writes as many lines as the real one's start-up: its output
# lands in the demo's folder and the sign-in hint stays the last line on the
# console; a launcher that fails has its exit code passed on and the end of
# its log shown.
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# run_demo <case> <exit code of the stand-in launcher>
run_demo() {
  case_name=$1
  mkdir -p "$work/$case_name"
  PYTHONPATH="$src/tests/fakes" timeout 120 /usr/bin/python3 -m demo_services --workdir "$work/$case_name" -- \
    /bin/sh -c 'i=0; while [ $i -lt 300 ]; do i=$((i + 1)); echo "start-up line $i" >&2; done; exit "$0"' "$2" \
    >"$work/$case_name.out" 2>"$work/$case_name.console"
  code=$?
}

run_demo ends-well 0
[ "$code" = 0 ] || fail "exit code $code"
last=$(tail -n 1 "$work/$case_name.console")
[[ "$last" == *"sign in as tester / tester-password"* ]] || fail "the console's last line is: $last"
grep -q "start-up line" "$work/$case_name.console" && fail "the launcher's lines reached the console"
[ "$(grep -c "start-up line" "$work/$case_name/launcher.log")" = 300 ] || fail "launcher.log lacks the launcher's lines"

run_demo fails 3
[ "$code" = 3 ] || fail "exit code $code"
grep -q "exit code 3" "$work/$case_name.console" || fail "the failure is not shown: $(tail -n 3 "$work/$case_name.console")"
[ "$(tail -n 1 "$work/$case_name.console")" = "start-up line 300" ] || fail "the end of the log is not shown"

finish "demo console"
