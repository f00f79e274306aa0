#!/usr/bin/env bash
# Runs scripts/setup and scripts/setup.d/ui-bridge.sh of the source tree $1
# with stand-ins for the tools they call, each case in a fresh folder, and
# checks what they ran and said.
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

# A stand-in tool: logs its arguments to $work/<case>/calls, then runs `body`.
stand_in() {
  local name=$1 body=$2
  cat >"$bin/$name" <<SCRIPT
#!/usr/bin/env bash
echo "$name \$*" >>"$case_dir/calls"
$body
SCRIPT
  chmod +x "$bin/$name"
}

new_case() {
  case_name=$1
  case_dir="$work/$case_name"
  bin="$case_dir/bin"
  mkdir -p "$bin" "$case_dir/home"
  : >"$case_dir/calls"
  # Only the stand-ins and the basic tools; no cargo or rustup of the machine.
  for tool in bash sed sort head cat tr dirname mkdir printf touch; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
}

run_bridge_step() {
  HOME="$case_dir/home" CARGO_HOME="$case_dir/home/.cargo" PATH="$bin" \
    bash "$src/scripts/setup.d/ui-bridge.sh" >"$case_dir/out" 2>"$case_dir/err"
}

needed=$(sed -n 's/^rust-version *= *"\([0-9.]*\)".*/\1/p' "$src/app/ui/bridge/Cargo.toml")

# --- No cargo and no rustup: one line says what to install, and set-up fails.
new_case no-toolchain
run_bridge_step
rc=$?
[ "$rc" -ne 0 ] || fail "exit code $rc"
[ "$(wc -l <"$case_dir/err")" -eq 1 ] || fail "expected one line, got: $(cat "$case_dir/err")"
grep -q "needs Rust $needed or newer (cargo not found)" "$case_dir/err" || fail "no version hint: $(cat "$case_dir/err")"
grep -q "rustup toolchain install $needed" "$case_dir/err" || fail "no install hint: $(cat "$case_dir/err")"

# --- An old cargo and no rustup: the same line names the version found.
new_case old-cargo
stand_in cargo 'echo "cargo 1.70.0 (aaaaaaa 2023-06-01)"'
run_bridge_step
rc=$?
[ "$rc" -ne 0 ] || fail "exit code $rc"
grep -q "needs Rust $needed or newer (cargo 1.70.0)" "$case_dir/err" || fail "message: $(cat "$case_dir/err")"
grep -q "cargo fetch" "$case_dir/calls" && fail "fetched with a cargo that is too old"

# --- An old cargo with rustup: rustup installs the needed version, then the
# crates are fetched with it.
new_case rustup-installs
stand_in cargo 'if [ -e "'"$work"'/rustup-installs/installed" ]; then echo "cargo '"$needed"'.0 (x)"; else echo "cargo 1.70.0 (x)"; fi'
stand_in rustup 'if [ "$1" = default ]; then touch "'"$work"'/rustup-installs/installed"; fi'
stand_in rustc 'echo "host: x86_64-unknown-linux-gnu"'
run_bridge_step
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$case_dir/err")"
grep -qx "rustup toolchain install $needed --profile minimal" "$case_dir/calls" || fail "calls: $(cat "$case_dir/calls")"
grep -qx "rustup default $needed" "$case_dir/calls" || fail "calls: $(cat "$case_dir/calls")"
grep -q "^cargo fetch --locked --target x86_64-unknown-linux-gnu" "$case_dir/calls" || fail "calls: $(cat "$case_dir/calls")"

# --- A new enough cargo: nothing is installed.
new_case cargo-ok
stand_in cargo 'echo "cargo 99.0.0 (x)"'
stand_in rustup 'exit 1'
stand_in rustc 'echo "host: x86_64-unknown-linux-gnu"'
run_bridge_step
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$case_dir/err")"
grep -q "^rustup" "$case_dir/calls" && fail "rustup was called: $(cat "$case_dir/calls")"

# --- A user without root installs through sudo with the non-interactive
# front end passed through env, which sudo does not drop.
new_case sudo-keeps-frontend
tree="$case_dir/tree"
mkdir -p "$tree/scripts/packages"
cp "$src/scripts/setup" "$tree/scripts/setup"
echo "some-package" >"$tree/scripts/packages/any.txt"
stand_in id 'echo 1000'
stand_in dpkg-query 'exit 1'
stand_in sudo 'exit 0'
HOME="$case_dir/home" PATH="$bin" bash "$tree/scripts/setup" >"$case_dir/out" 2>"$case_dir/err"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc: $(cat "$case_dir/err")"
grep -q "^sudo env DEBIAN_FRONTEND=noninteractive apt-get .* install -y --no-install-recommends some-package$" \
  "$case_dir/calls" || fail "calls: $(cat "$case_dir/calls")"

finish "set-up scripts"
