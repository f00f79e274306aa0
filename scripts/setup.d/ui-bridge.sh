#!/usr/bin/env bash
# The UI bridge is a Rust crate built through cargo: check the toolchain and
# fetch the locked crates now, so that the build itself needs no network.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cargo=$(command -v cargo || true)
if [ -z "$cargo" ] && [ -x "${CARGO_HOME:-$HOME/.cargo}/bin/cargo" ]; then
  cargo="${CARGO_HOME:-$HOME/.cargo}/bin/cargo"
fi
if [ -z "$cargo" ]; then
  echo "setup: cargo (Rust toolchain) is required to build the UI bridge" >&2
  exit 1
fi
# Only the crates of this machine's platform.
host=$("$(dirname "$cargo")/rustc" -vV | sed -n 's/^host: //p')
"$cargo" fetch --locked --target "$host" --manifest-path "$top/app/ui/bridge/Cargo.toml"
