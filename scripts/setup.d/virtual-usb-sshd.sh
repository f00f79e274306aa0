#!/usr/bin/env bash
# The SSH tunnel tests run Debian's sshd on loopback with a private
# configuration and log in with a password, which sshd checks against a
# system account. This step creates that account, idempotently: a user
# without a home directory or a usable shell, whose password is the fixed
# test password below (sshd is only ever started for it on 127.0.0.1 by the
# tests, never as a system service). Needs root; without it the tests that
# need the account are skipped, saying why.
set -euo pipefail
user=kivousb
password=kivousb-tunnel-test
if [ "$(id -u)" -ne 0 ]; then
  echo "setup: not root; the sshd tests of virtual USB will be skipped" >&2
  exit 0
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
echo "$user:$password" | chpasswd
# sshd's privilege separation directory, normally made by its service unit.
mkdir -p /run/sshd
chmod 0755 /run/sshd
# The distribution's own sshd service is not wanted on a test machine.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled ssh >/dev/null 2>&1; then
  systemctl disable --now ssh >/dev/null 2>&1 || true
fi
