#!/usr/bin/env bash
# The SSH tunnel tests run Debian's sshd on loopback with a private
# configuration and log in with a password, which sshd checks against a
# system account. This step creates that account, idempotently, locked: a
# user without a home directory or a usable shell and without a password.
# The tests give it their password while their sshd runs and lock it again
# afterwards. Needs root; without it those tests are skipped, saying why.
set -euo pipefail
user=kivousb
if [ "$(id -u)" -ne 0 ]; then
  echo "test set-up: not root; the sshd tests of virtual USB will be skipped" >&2
  exit 0
fi
if ! id "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
usermod --lock "$user" >/dev/null
