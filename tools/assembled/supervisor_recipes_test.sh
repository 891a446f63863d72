#!/usr/bin/env bash
# supervisor_recipes_test.sh BUILD_DIR: the README's recipes that find and stop this installation's
# supervisors, run as written beside another installation at the same path in another mount
# namespace (as in a container). Each installation is the real qrv-engine supervising stand-ins
# named qrv-sensor and qrv-enforcer. The recipes name only this installation's supervisors, find
# them also in the second in which one restarts its program, and stop nothing when one is missing.
# Needs root for the mount namespaces; without it, it exits with 77 (skipped).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: supervisor_recipes_test.sh BUILD_DIR}" && pwd)
source "$root/tools/assembled/test_lib.sh"
private_run supervisor_recipes_test "$0" "$@"
work=$(mktemp -d /tmp/qrv-recipes-test.XXXXXX)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Each shell signals and waits only for its own children that still run (`jobs -rp`): a pid is
# theirs until it is waited for, and one already stopped and reaped may belong to another process.
# The other installation's shell ends its own, once told through its fifo.
cleanup() {
  local status=$?
  { echo done >&3; } 2>/dev/null || true
  kill $(jobs -rp | grep -vx "${other_shell:-}") 2>/dev/null || true
  wait
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
# An installation of the supervisor and its two stand-in programs in /usr/local/qrv, a tmpfs of
# the mount namespace that calls it (the host's /usr/local stays as it is).
mkdir "$work/inst"
cp "$build/src/sensor/ovs/qrv-engine" "$work/inst/"
# Each stand-in takes its name 3 seconds after it started, as a program is not yet named in the
# first moments after its supervisor forked it: the recipes must wait for it.
for prog in qrv-sensor qrv-enforcer; do
  printf '#!/bin/bash\nprintf starting >/proc/self/comm\nsleep 3\nprintf %s >/proc/self/comm\nwhile :; do sleep 1; done\n' \
    "$prog" >"$work/inst/$prog"
  chmod 755 "$work/inst/$prog"
done
cat >"$work/install.sh" <<EOF
set -e
if [ -d /usr/local/qrv ]; then mount -t tmpfs tmpfs /usr/local/qrv; else mount -t tmpfs tmpfs /usr/local; mkdir /usr/local/qrv; fi
cp -a "$work/inst/." /usr/local/qrv/
EOF
# start PROGRAM PID_FILE: this namespace's supervisor of PROGRAM, its pid in PID_FILE.
start() {
  (cd /usr/local/qrv && exec ./qrv-engine -n "./$1" >/dev/null 2>&1) &
  echo $! >"$2"
}
export -f start
export work

# The other installation: the same path in a mount namespace of its own, both programs running.
mkfifo "$work/other.fifo"
unshare --mount --propagation private bash -c "source '$work/install.sh'
  start qrv-sensor '$work/other.sensor'; start qrv-enforcer '$work/other.enforcer'
  echo started; read -r _ <'$work/other.fifo'; kill \$(jobs -rp); wait" >"$work/other.out" 2>&1 &
other_shell=$!
exec 3<>"$work/other.fifo"
wait_for 30 grep -q started "$work/other.out" || fail "the other installation did not start: $(cat "$work/other.out")"
other=("$(cat "$work/other.sensor")" "$(cat "$work/other.enforcer")")

# This installation.
source "$work/install.sh"
start qrv-sensor "$work/this.sensor"
start qrv-enforcer "$work/this.enforcer"
this_sensor=$(cat "$work/this.sensor")
this_enforcer=$(cat "$work/this.enforcer")
child() { pgrep -P "$1" -x "$2"; }
for p in "$this_sensor qrv-sensor" "$this_enforcer qrv-enforcer" "${other[0]} qrv-sensor" "${other[1]} qrv-enforcer"; do
  # shellcheck disable=SC2086
  wait_for 30 child $p >/dev/null || fail "no program under the supervisor $p"
done

function_block=$(readme_block '# supervisor PROGRAM: the pid of this installation'"'"'s supervisor of PROGRAM')
[[ -n $function_block ]] || fail "no supervisor function in the README"
eval "$function_block"
stop_block=$(readme_block '# stop_supervisors PROGRAM...: stops this installation'"'"'s supervisors of the PROGRAMs, and waits')
[[ -n $stop_block ]] || fail "no step 1 of Removing in the README"
stop_definition=$(sed '$d' <<<"$stop_block")
[[ $(tail -n 1 <<<"$stop_block") == "stop_supervisors qrv-sensor qrv-enforcer" ]] ||
  fail "step 1 does not end by stopping both: $stop_block"

echo "== supervisor PROGRAM names this installation's supervisor alone"
[[ $(supervisor qrv-sensor) == "$this_sensor" ]] || fail "supervisor qrv-sensor: '$(supervisor qrv-sensor)', not $this_sensor"
[[ $(supervisor qrv-enforcer) == "$this_enforcer" ]] ||
  fail "supervisor qrv-enforcer: '$(supervisor qrv-enforcer)', not $this_enforcer"
sensor=$(pgrep -P "$(supervisor qrv-sensor)" -x qrv-sensor) || fail "the restart line names no sensor"
[[ $sensor == "$(child "$this_sensor" qrv-sensor)" ]] || fail "the restart line names $sensor"

echo "== step 1 of Removing stops nothing while a supervisor is missing"
kill "$this_enforcer"
wait "$this_enforcer" || true
eval "$stop_definition"
rc=0
out=$(stop_supervisors qrv-sensor qrv-enforcer 2>&1) || rc=$?
[[ $rc != 0 ]] || fail "step 1 went on without the enforcer's supervisor"
[[ $out == "no supervisor of qrv-enforcer runs from /usr/local/qrv: nothing stopped" ]] || fail "step 1 said: $out"
kill -0 "$this_sensor" || fail "step 1 stopped the sensor's supervisor"
start qrv-enforcer "$work/this.enforcer"
this_enforcer=$(cat "$work/this.enforcer")
wait_for 30 child "$this_enforcer" qrv-enforcer >/dev/null || fail "the enforcer's supervisor did not start again"

echo "== step 1 of Removing, as written, in the second in which the sensor is restarted"
kill "$(child "$this_sensor" qrv-sensor)"
eval "$stop_block" || fail "step 1 failed"
for p in "$this_sensor" "$this_enforcer"; do
  jobs -rp | grep -qx "$p" && fail "this installation's supervisor $p still runs"
done
for p in "${other[@]}"; do
  kill -0 "$p" || fail "step 1 stopped the other installation's supervisor $p"
done
[[ -z $(pgrep -x qrv-sensor -P "${other[0]}") ]] && fail "the other installation's sensor is gone"
echo done >&3
echo "PASS"
