#!/bin/bash
# Live capture under load, side by side with tcpdump: the million-packet, 100,000-flow capture of
# the replay benchmark is sent with tcpreplay --topspeed into a veth whose other end qrv-sensor (CPU
# limit off) and tcpdump -w /dev/null capture at the same time, in network namespaces made here.
# Reports the sensor's kernel drops, its CPU beside tcpdump's, and whether every directional flow
# equals what qrv-sensor -r reads from the same frames. Then the resident memory of qrv-sensor
# capturing 8 devices with default settings, each ring filled by traffic. Needs root.
# Usage: live_capture.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with the bench module)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/qrv_live_bench.XXXXXX)}
mkdir -p "$work"
sensor=$build/src/sensor/ovs/qrv-sensor
collector=$build/tools/collector/flow-collector
command -v tcpreplay >/dev/null || { echo "tcpreplay is missing (scripts/install-deps.sh)" >&2; exit 1; }

ns_a=qrvbench-a-$$
ns_b=qrvbench-b-$$
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$ns_a"
ip netns add "$ns_b"
# No IPv6 on the veths: their router solicitations would be flows the capture file does not have.
for ns in "$ns_a" "$ns_b"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -q -w net.ipv6.conf.default.disable_ipv6=1
done
# veth pair i: qv$i (captured, in a) and qw$i (sending, in b).
add_pair() {
  ip -n "$ns_a" link add "qv$1" type veth peer name "qw$1" netns "$ns_b"
  ip -n "$ns_a" addr add "10.90.$1.1/24" dev "qv$1"
  ip -n "$ns_a" link set "qv$1" up
  ip -n "$ns_b" link set "qw$1" up
}
add_pair 0

"$build/bench/sensor/sensor_make_capture" "$work/cut.pcap" >/dev/null
"$build/bench/capture/sensor_fullsize_capture" "$work/cut.pcap" "$work/capture.pcap"

# CPU seconds (user + system) of a process and its children (the sensor's sandboxed child) so far.
cpu_s() {
  local p stats=()
  for p in "$1" $(pgrep -P "$1"); do stats+=("/proc/$p/stat"); done
  awk -v hz="$(getconf CLK_TCK)" '{ s += $14 + $15 } END { printf "%.2f", s / hz }' "${stats[@]}"
}

# Per directional key (src -> dst proto): packets and bytes summed over every record of a file.
sum_flows() {
  "$collector" -s file "$1" | awk '$2 == "flow" { k = $3 " " $4 " " $5 " " $7; p[k] += $9; b[k] += $11 }
    END { for (k in p) print k, p[k], b[k] }' | sort
}

start_sensor() {  # dir, device option...
  local dir=$1
  shift
  mkdir -p "$dir/conf"
  echo bench-sensor > "$dir/sensor_id"
  printf 'hostname: bench\ndrop_privilege: 0\ncpu_quota_mode: 0\ncollector_url: file://SENSOR_ID:flows\n' \
    > "$dir/conf/.sensor_config"
  (cd "$dir" && exec ip netns exec "$ns_a" "$sensor" "$@" > sensor.log 2>&1) &
  sensor_pid=$!
  pids+=("$sensor_pid")
}

# 1. Throughput: sensor and tcpdump on qv0 while tcpreplay sends on qw0.
mkdir -p "$work/live" "$work/replay/conf"
start_sensor "$work/live" -i qv0
ip netns exec "$ns_a" tcpdump -i qv0 -n -q -w /dev/null 2> "$work/tcpdump.log" &
tcpdump_pid=$!
pids+=("$tcpdump_pid")
sleep 4  # the sensor waits for its capture threads and the DNS stream; tcpdump opens at once
sensor_cpu0=$(cpu_s "$sensor_pid")
tcpdump_cpu0=$(cpu_s "$tcpdump_pid")
ip netns exec "$ns_b" tcpreplay --topspeed -i qw0 "$work/capture.pcap" > "$work/tcpreplay.log" 2>&1
sleep 3  # the last export passes
sensor_cpu=$(awk -v a="$sensor_cpu0" -v b="$(cpu_s "$sensor_pid")" 'BEGIN { printf "%.2f", b - a }')
tcpdump_cpu=$(awk -v a="$tcpdump_cpu0" -v b="$(cpu_s "$tcpdump_pid")" 'BEGIN { printf "%.2f", b - a }')
kill "$sensor_pid" && wait "$sensor_pid" 2>/dev/null || true
kill -INT "$tcpdump_pid" && wait "$tcpdump_pid" 2>/dev/null || true
rate=$(grep -o 'Rated: [0-9.]* Bps, [0-9.]* Mbps, [0-9.]* pps' "$work/tcpreplay.log" | awk '{print $6}')
sent=$(grep -o 'Actual: [0-9]* packets' "$work/tcpreplay.log" | awk '{print $2}')
tcpdump_drops=$(grep -o '[0-9]* packets dropped by kernel' "$work/tcpdump.log" | awk '{print $1}')
sensor_drops=$("$collector" file "$work/live/bench-sensor_flows" | awk '/pkt_drop_count:/ { s += $2 } END { print s + 0 }')

# The same frames read from the file.
echo bench-sensor > "$work/replay/sensor_id"
printf 'hostname: bench\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n' > "$work/replay/conf/.sensor_config"
(cd "$work/replay" && "$sensor" -r "$work/capture.pcap" > sensor.log 2>&1)
sum_flows "$work/live/bench-sensor_flows" > "$work/live.sums"
sum_flows "$work/replay/bench-sensor_flows" > "$work/replay.sums"
flows=$(wc -l < "$work/replay.sums")
differ=$(diff "$work/live.sums" "$work/replay.sums" | grep -c '^[<>]' || true)

echo "tcpreplay --topspeed: $sent packets at $rate packets/s"
echo "qrv-sensor: kernel drops $sensor_drops, CPU ${sensor_cpu} s; tcpdump -w /dev/null: drops ${tcpdump_drops:-?}, CPU ${tcpdump_cpu} s"
awk -v s="$sensor_cpu" -v t="$tcpdump_cpu" 'BEGIN { if (t > 0) printf "sensor CPU / tcpdump CPU = %.2f (target at most 2)\n", s / t }'
echo "directional flows: $flows read from the file, $differ lines differ in the live capture (target 0)"

# 2. Memory: 8 captured devices at default settings, each ring filled by 200,000 frames.
for i in 1 2 3 4 5 6 7; do add_pair "$i"; done
mkdir -p "$work/mem"
start_sensor "$work/mem" -d info
sleep 5  # the interface monitor finds the 8 devices
for i in 0 1 2 3 4 5 6 7; do
  ip netns exec "$ns_b" tcpreplay --topspeed --limit=200000 -i "qw$i" "$work/capture.pcap" > /dev/null 2>&1
done
sleep 2
# The privileged parent and its sandboxed child together: proportional set sizes, so that the
# pages the two share (libraries, what the fork left in common) count once.
sensor_procs=("$sensor_pid" $(pgrep -P "$sensor_pid"))
pss=$(for p in "${sensor_procs[@]}"; do cat "/proc/$p/smaps_rollup"; done | awk '/^Pss:/ { s += $2 * 1024 } END { print s }')
rss=$(for p in "${sensor_procs[@]}"; do cat "/proc/$p/status"; done | awk '/VmRSS/ { s += $2 * 1024 } END { print s }')
opened=$(grep -c 'open netdevice qv' "$work/mem/sensor.log" || true)
cut=$(grep -c 'capture buffer of' "$work/mem/sensor.log" || true)
echo "8 devices ($opened opened, $cut buffers cut): both processes $pss bytes proportional ($rss bytes resident, shared pages twice); a quarter of max_rss_limit is 131072000"
grep 'capture buffer of' "$work/mem/sensor.log" || true
