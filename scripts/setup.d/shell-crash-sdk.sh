#!/usr/bin/env bash
# The crash-report SDK's C sources come in a crates.io package: fetch the
# locked version now (and unpack it), so that configuring needs no network.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cargo=$(command -v cargo || true)
if [ -z "$cargo" ] && [ -x "${CARGO_HOME:-$HOME/.cargo}/bin/cargo" ]; then
  cargo="${CARGO_HOME:-$HOME/.cargo}/bin/cargo"
fi
if [ -z "$cargo" ]; then
  echo "setup: cargo (Rust toolchain) is required for the crash-report SDK sources" >&2
  exit 1
fi
manifest="$top/app/shell/sentry/Cargo.toml"
"$cargo" fetch --locked --manifest-path "$manifest"
"$cargo" metadata --locked --format-version 1 --manifest-path "$manifest" > /dev/null
