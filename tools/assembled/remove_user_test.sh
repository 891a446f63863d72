#!/usr/bin/env bash
# remove_user_test.sh: the README's step 5 of Removing, run as written, in a mount and PID namespace
# of its own with a copy of /etc (the host's users stay as they are, and a sensor of an agent
# installed on the host is not seen). While a process runs as the sandbox user, in the changed root
# of the sensor's sandbox or outside one, the step keeps the user and its group and names the
# process; when none runs, it removes both. Needs root for the namespaces; without it, it exits
# with 77 (skipped).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/tools/assembled/test_lib.sh"
private_run remove_user_test "$0" "$@"
if [[ -z ${QRV_TEST_PID_NS:-} ]]; then
  exec env QRV_TEST_PID_NS=1 unshare --pid --fork --kill-child --mount-proc bash "$0" "$@"
fi
# Everything the test makes is on a tmpfs of its own, which the clean-up unmounts before it removes
# the empty directory: the changed root has the host's /usr mounted in it.
work=$(mktemp -d /tmp/qrv-remove-user-test.XXXXXX)
mount -t tmpfs tmpfs "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cleanup() {
  local status=$?
  kill $(jobs -rp) 2>/dev/null || true
  wait
  umount -R -l "$work" && rmdir "$work"
  exit "$status"
}
trap cleanup EXIT

block=$(readme_block '# Removes the sandbox user and its group unless a process runs as the user, in a changed root too')
[[ -n $block ]] || fail "no step 5 of Removing in the README"

# The users and groups of a copy of /etc; the host's records of logins, which userdel clears for
# the user, stay as they are.
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
mount -t tmpfs tmpfs /var/log
# A changed root as the sensor's sandbox has one, with the host's programs.
mkdir -p "$work/chroot/usr"
mount --bind -o ro /usr "$work/chroot/usr"
for d in bin sbin lib lib64; do
  if [[ -L /$d ]]; then
    ln -s "$(readlink "/$d")" "$work/chroot/$d"
  elif [[ -d /$d ]]; then
    mkdir "$work/chroot/$d"
    mount --bind -o ro "/$d" "$work/chroot/$d"
  fi
done

the_user() {
  getent passwd qrv-sensor >/dev/null || useradd --system --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin --user-group qrv-sensor
}

# Each case: how a process of the user runs while the step runs (none: no process).
for how in "in a changed root" "outside a changed root" none; do
  echo "== a process of the user: $how"
  the_user
  case $how in
    "in a changed root") chroot --userspec="$(id -u qrv-sensor):$(id -g qrv-sensor)" "$work/chroot" /usr/bin/sleep 600 & ;;
    "outside a changed root") setpriv --reuid=qrv-sensor --regid=qrv-sensor --clear-groups /usr/bin/sleep 600 & ;;
  esac
  if [[ $how != none ]]; then
    process=$!
    wait_for 30 pgrep -u qrv-sensor -x sleep >/dev/null || fail "the user's process did not start"
  fi
  out=$(bash -c "$block" 2>&1) || fail "the step failed: $out"
  if [[ $how == none ]]; then
    [[ -z $out ]] || fail "the step said: $out"
    getent passwd qrv-sensor >/dev/null && fail "the user is left"
    getent group qrv-sensor >/dev/null && fail "the group is left"
  else
    [[ $out == "$process /usr/bin/sleep 600"$'\n'"qrv-sensor kept: the processes above run as it" ]] || fail "the step said: $out"
    getent passwd qrv-sensor >/dev/null || fail "the user was removed under its process"
    getent group qrv-sensor >/dev/null || fail "the group was removed under its process"
    kill "$process"
    wait "$process" || true
  fi
done
echo "PASS"
