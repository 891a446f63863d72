#!/bin/bash
# install.sh [BUILD_DIR [PREFIX]]: installs the agent built in BUILD_DIR (default build) into
# PREFIX (default /usr/local/qrv), its installation and working directory, and prepares the
# sensor's sandbox (run as root): the system user "qrv-sensor" without a login, and the changed
# root /usr/local/qrv/chroot that the capturing process runs in, with a conf/ it may write and the
# name-service files it reads (no /proc, nothing else). Configuration files are never overwritten.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
prefix=${2:-/usr/local/qrv}
CHROOT=/usr/local/qrv/chroot
USER_NAME=qrv-sensor

if [ "$(id -u)" != 0 ]; then
  echo "install.sh: run as root" >&2
  exit 1
fi
if ! getent passwd "$USER_NAME" >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$USER_NAME"
fi

# The programs, their libraries (lib/) and enable_audit.sh; the programs find the libraries
# relative to themselves.
install -d -o root -g root -m 0755 "$prefix"
if ! cmake --install "$build" --prefix "$prefix" >/dev/null; then
  echo "install.sh: build the agent first: bash scripts/build.sh $build -- qrv-engine qrv-sensor qrv-worker qrv-enforcer" >&2
  exit 1
fi
# Where the programs write: their logs, the enforcer's copies of messages, configuration and
# certificates. The programs read their keys as root, before any of them gives up root: the
# sandbox user reaches none of them.
install -d -o root -g root -m 0755 "$prefix/log" "$prefix/proto" "$prefix/conf"
install -d -o root -g root -m 0700 "$prefix/cert"

# The root of the sandbox and everything above it stay root's: the sandbox may not replace them.
install -d -o root -g root -m 0755 /usr/local/qrv "$CHROOT" "$CHROOT/etc"
install -d -o "$USER_NAME" -g "$USER_NAME" -m 0750 "$CHROOT/conf"
for f in hosts nsswitch.conf resolv.conf; do
  if [ -e "/etc/$f" ]; then
    install -o root -g root -m 0644 "/etc/$f" "$CHROOT/etc/$f"
  fi
done
echo "install.sh: the agent is in $prefix; user $USER_NAME and $CHROOT ready"
