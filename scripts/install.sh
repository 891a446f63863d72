#!/bin/bash
# Prepares a host for the sensor's sandbox (run as root): the system user "qrv-sensor" without a
# login, and the changed root /usr/local/qrv/chroot that the capturing process runs in, with a
# conf/ it may write and the name-service files it reads (no /proc, nothing else).
set -euo pipefail

QRV_DIR=/usr/local/qrv
CHROOT="$QRV_DIR/chroot"
USER_NAME=qrv-sensor

if [ "$(id -u)" != 0 ]; then
  echo "install.sh: run as root" >&2
  exit 1
fi

if ! getent passwd "$USER_NAME" >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group "$USER_NAME"
fi

# The root of the sandbox and everything above it stay root's: the sandbox may not replace them.
install -d -o root -g root -m 0755 "$QRV_DIR" "$CHROOT" "$CHROOT/etc"
install -d -o "$USER_NAME" -g "$USER_NAME" -m 0750 "$CHROOT/conf"
for f in hosts nsswitch.conf resolv.conf; do
  if [ -e "/etc/$f" ]; then
    install -o root -g root -m 0644 "/etc/$f" "$CHROOT/etc/$f"
  fi
done

# The audit switch the sensor runs from its installation directory.
install -o root -g root -m 0755 "$(dirname "$0")/enable_audit.sh" "$QRV_DIR/enable_audit.sh"
echo "install.sh: user $USER_NAME and $CHROOT ready"
