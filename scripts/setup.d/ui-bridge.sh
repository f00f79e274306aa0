#!/usr/bin/env bash
# The UI bridge is a Rust crate built through cargo: check the toolchain and
# fetch the locked crates now, so that the build itself needs no network.
# Where cargo is missing or older than the crate needs and rustup is there,
# rustup installs the version the crate names; without rustup, one line says
# what to install.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
manifest="$top/app/ui/bridge/Cargo.toml"
needed=$(sed -n 's/^rust-version *= *"\([0-9.]*\)".*/\1/p' "$manifest" | head -n 1)
cargo_home=${CARGO_HOME:-$HOME/.cargo}

find_tool() {
  local found
  found=$(command -v "$1" || true)
  if [ -z "$found" ] && [ -x "$cargo_home/bin/$1" ]; then
    found="$cargo_home/bin/$1"
  fi
  echo "$found"
}

# The version cargo reports ("cargo 1.95.0 (...)"), empty when it cannot run.
cargo_version() {
  "$1" --version 2>/dev/null | sed -n 's/^cargo \([0-9][0-9.]*\).*/\1/p'
}

# Whether version $1 is at least $2.
at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

cargo=$(find_tool cargo)
have=""
[ -n "$cargo" ] && have=$(cargo_version "$cargo")
if [ -z "$have" ] || ! at_least "$have" "$needed"; then
  rustup=$(find_tool rustup)
  if [ -z "$rustup" ]; then
    echo "setup: the UI bridge needs Rust $needed or newer (cargo ${have:-not found}); install rustup" \
         "(https://rustup.rs), then run: rustup toolchain install $needed --profile minimal && rustup default $needed" >&2
    exit 1
  fi
  echo "setup: cargo ${have:-not found}, the UI bridge needs Rust $needed: installing it with rustup"
  "$rustup" toolchain install "$needed" --profile minimal
  "$rustup" default "$needed"
  cargo=$(find_tool cargo)
  have=""
  [ -n "$cargo" ] && have=$(cargo_version "$cargo")
  if [ -z "$have" ] || ! at_least "$have" "$needed"; then
    echo "setup: rustup installed Rust $needed, but cargo still reports ${have:-nothing}; check PATH ($cargo_home/bin)" >&2
    exit 1
  fi
fi

# Only the crates of this machine's platform.
host=$("$(dirname "$cargo")/rustc" -vV | sed -n 's/^host: //p')
"$cargo" fetch --locked --target "$host" --manifest-path "$manifest"
