#!/usr/bin/env bash
# Replay benchmark: packets per second of `qrv-sensor -r` exporting to a file collector, beside
# `softflowd -r` and a bare libpcap read loop over the same capture (about a million packets across
# 100,000 flows, a few thousand live at a time).
# Usage: bench/export/replay_bench.sh [build-dir] [packets] [flows] [live]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
packets=${2:-1000000}
flows=${3:-100000}
live=${4:-2000}
work=$(mktemp -d /tmp/qrv-replay.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/bench/export/export_replay_pcap" "$work/replay.pcap" "$packets" "$flows" "$live"

best_of_3() {  # prints the best wall time in seconds of three runs of "$@"
  local best=
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$@" > /dev/null 2>&1
    e=$(date +%s.%N)
    best=$(echo "$s $e ${best:-999999}" | awk '{ d = $2 - $1; print (d < $3 ? d : $3) }')
  done
  echo "$best"
}

pps() { echo "$packets $1" | awk '{ printf "%.0f", $1 / $2 }'; }

t_pcap=$(best_of_3 "$build/bench/export/export_pcap_read_loop" "$work/replay.pcap")
echo "bare libpcap loop:     $(pps "$t_pcap") packets/s ($t_pcap s)"

if command -v softflowd > /dev/null; then
  t_soft=$(best_of_3 softflowd -r "$work/replay.pcap" -n 127.0.0.2:9995 -v 9 -d)
  echo "softflowd -r:          $(pps "$t_soft") packets/s ($t_soft s)"
else
  echo "softflowd -r:          not installed (apt-get install softflowd)"
fi

mkdir -p "$work/run/conf"
echo bench-sensor > "$work/run/sensor_id"
printf 'hostname: bench\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n' > "$work/run/conf/.sensor_config"
t_sensor=$(cd "$work/run" && best_of_3 "$build/src/sensor/ovs/qrv-sensor" -r "$work/replay.pcap")
echo "qrv-sensor -r (file):  $(pps "$t_sensor") packets/s ($t_sensor s), $(stat -c %s "$work/run/bench-sensor_flows") bytes exported"
