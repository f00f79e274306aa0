#!/usr/bin/env bash
# The second USB/IP test client uses PyPI's pure-Python `usbip` package. It is
# installed, pinned by version and hash, into the build cache for Debian's
# Python; nothing is installed system-wide.
set -euo pipefail
target=${XDG_CACHE_HOME:-$HOME/.cache}/kivo/python/usbip-0.7.0
[ -f "$target/usbip/host.py" ] && exit 0
requirements=$(mktemp)
trap 'rm -f "$requirements"' EXIT
echo "usbip==0.7.0 --hash=sha256:79aeff1cce47dc79b20d434266a0c80c7111a7e352af753cc81a203c4d439ef2" > "$requirements"
# Only one test needs it and skips (saying why) without it: a failed download
# must not stop the set-up.
if ! /usr/bin/python3 -m pip install --quiet --disable-pip-version-check --no-deps --require-hashes \
  --only-binary=:all: --target "$target" -r "$requirements"; then
  rm -rf "$target"
  echo "setup: PyPI's usbip could not be installed; usb_library_client_test will be skipped" >&2
fi
