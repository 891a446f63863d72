#!/bin/bash
# Capture-file replay, side by side: qrv-sensor -r exporting to a file collector, softflowd -r and a
# bare libpcap read loop over the same generated capture (about a million packets across 100,000
# flows, a few thousand live at a time).
# Usage: compare_replay.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with the bench module)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/qrv_replay_bench.XXXXXX)}
mkdir -p "$work/run/conf"
runs=${RUNS:-3}

if ! command -v softflowd >/dev/null; then
  apt-get install -y -q --no-install-recommends softflowd >/dev/null
fi

sensor=$build/src/sensor/ovs/qrv-sensor
"$build/bench/sensor/sensor_make_capture" "$work/capture.pcap"
packets=1000000
echo bench-sensor > "$work/run/sensor_id"
printf 'hostname: bench\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n' > "$work/run/conf/.sensor_config"

# Best wall-clock seconds of $runs runs of the given command.
best() {
  local best_s=""
  for _ in $(seq "$runs"); do
    local start end s
    rm -f "$work/run/bench-sensor_flows"
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s=$s; fi
  done
  echo "$best_s"
}

cd "$work/run"
t_bare=$(best "$build/bench/sensor/sensor_bare_pcap_loop" "$work/capture.pcap")
t_qrv=$(best "$sensor" -r "$work/capture.pcap")
exported=$(stat -c %s "$work/run/bench-sensor_flows")
# -c none: without it softflowd 1.1 waits on its control socket before reading a file.
t_soft=$(best softflowd -6 -d -c none -p "$work/softflowd.pid" -r "$work/capture.pcap" -n 127.0.0.2:9995)

pps() { awk -v n="$packets" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }
printf "%-26s %8.3f s %12s pkt/s\n" "bare libpcap loop" "$t_bare" "$(pps "$t_bare")"
printf "%-26s %8.3f s %12s pkt/s  (%s bytes exported)\n" "qrv-sensor -r (file)" "$t_qrv" "$(pps "$t_qrv")" "$exported"
printf "%-26s %8.3f s %12s pkt/s\n" "softflowd -r" "$t_soft" "$(pps "$t_soft")"
awk -v q="$t_qrv" -v s="$t_soft" -v b="$t_bare" \
  'BEGIN { printf "qrv-sensor / softflowd: %.2fx   qrv-sensor / bare loop: %.2fx\n", s / q, b / q }'
