#!/usr/bin/env bash
# The sensor's main job on a local demo: make a small capture, replay it through qrv-sensor -r into
# a UDP collector and a file collector on loopback, and print the flow records they received.
# Usage: scripts/demo-export.sh [build-dir]   (builds qrv-sensor and the test collector if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo-lib.sh"
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

sensor=$build/src/sensor/ovs/qrv-sensor
collector=$build/tools/collector/flow-collector
pcapgen=$build/tools/collector/demo-pcap
if [[ ! -x $sensor || ! -x $collector || ! -x $pcapgen ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" -j4 --target qrv-sensor flow-collector demo-pcap
fi

work=$(mktemp -d /tmp/qrv-demo.XXXXXX)
collector_pid=
cleanup() {
  if [[ -n $collector_pid ]]; then kill "$collector_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir conf
"$pcapgen" demo.pcap
echo "demo-sensor-0001" > sensor_id

start_udp_collector

echo "replaying a capture of $(stat -c %s demo.pcap) bytes through qrv-sensor -r into a UDP and a file collector"
"$sensor" -r demo.pcap > sensor.log 2>&1 || { echo "qrv-sensor failed:" >&2; cat sensor.log >&2; exit 1; }
wait "$collector_pid" || true
collector_pid=

flows_file=$(ls ./*_flows)
echo
echo "== one message of the file collector ($flows_file) in protocol-buffer text form =="
"$collector" -n 1 file "$flows_file"
print_records "$flows_file"
