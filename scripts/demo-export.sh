#!/usr/bin/env bash
# The sensor's main job on a local demo: make a small capture, replay it through qrv-sensor -r into
# a UDP collector and a file collector on loopback, and print the flow records they received.
# Usage: scripts/demo-export.sh [build-dir]   (builds qrv-sensor and the test collector if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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

# UDP collector on 127.0.0.2 (the sensor treats 127.0.0.1 as a loopback sink and sends nothing there).
"$collector" -s -t 3 -p udp.port udp 127.0.0.2 0 > udp_records.txt 2> collector.log &
collector_pid=$!
for _ in $(seq 50); do [[ -s udp.port ]] && break; sleep 0.1; done
[[ -s udp.port ]] || { echo "the UDP collector did not start" >&2; cat collector.log >&2; exit 1; }

cat > conf/.sensor_config <<CONF
hostname: demo-host
drop_privilege: 0
collector_url: udp://127.0.0.2:$(cat udp.port)
collector_url: file://SENSOR_ID:flows
CONF

echo "replaying a capture of $(stat -c %s demo.pcap) bytes through qrv-sensor -r into a UDP and a file collector"
"$sensor" -r demo.pcap > sensor.log 2>&1 || { echo "qrv-sensor failed:" >&2; cat sensor.log >&2; exit 1; }
wait "$collector_pid" || true
collector_pid=

flows_file=$(ls ./*_flows)
echo
echo "== one message of the file collector ($flows_file) in protocol-buffer text form =="
"$collector" -n 1 file "$flows_file"
echo "== flow records received by the UDP collector =="
cat udp_records.txt
echo "== flow records written to the file collector =="
"$collector" -s file "$flows_file" | tee file_records.txt
n_udp=$(wc -l < udp_records.txt)
n_file=$(wc -l < file_records.txt)
echo "flow records: $n_udp over UDP, $n_file in the file, $((n_udp + n_file)) in all"
[[ $((n_udp + n_file)) -gt 0 ]]
