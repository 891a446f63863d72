#!/usr/bin/env bash
# The sensor's main job, live: two network namespaces joined by a veth pair, qrv-sensor capturing on
# one end into a UDP and a file collector inside its namespace while a little UDP and TCP traffic
# passes, then the flow records they received. Needs root (network namespaces).
# Usage: scripts/demo-live.sh [build-dir]   (builds qrv-sensor and the test collector if needed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/demo-lib.sh"
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

sensor=$build/src/sensor/ovs/qrv-sensor
collector=$build/tools/collector/flow-collector
if [[ ! -x $sensor || ! -x $collector ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
  fi
  cmake --build "$build" -j4 --target qrv-sensor flow-collector
fi

ns_a=qrvdemo-a-$$
ns_b=qrvdemo-b-$$
work=$(mktemp -d /tmp/qrv-demo-live.XXXXXX)
sensor_pid=
collector_pid=
cleanup() {
  for pid in $sensor_pid $collector_pid; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns_a"
ip netns add "$ns_b"
ip -n "$ns_a" link add qdemo0 type veth peer name qdemo1 netns "$ns_b"
ip -n "$ns_a" addr add 10.77.0.1/24 dev qdemo0
ip -n "$ns_b" addr add 10.77.0.2/24 dev qdemo1
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set qdemo0 up
ip -n "$ns_b" link set qdemo1 up

cd "$work"
mkdir conf
echo "demo-sensor-0001" > sensor_id
# The collectors live in the sensor's namespace: it reaches only that namespace's loopback.
start_udp_collector ip netns exec "$ns_a"

echo "qrv-sensor captures live on qdemo0 (10.77.0.1) in namespace $ns_a; its peer qdemo1 (10.77.0.2) is in $ns_b"
ip netns exec "$ns_a" "$sensor" -i qdemo0 -d info > sensor.log 2>&1 &
sensor_pid=$!
sleep 3
echo "traffic: UDP both ways, a refused TCP connection"
for i in 1 2 3 4 5; do
  ip netns exec "$ns_a" bash -c "echo hello-$i > /dev/udp/10.77.0.2/7000"
  ip netns exec "$ns_b" bash -c "echo reply-$i > /dev/udp/10.77.0.1/7001"
done
ip netns exec "$ns_a" bash -c "exec 3<>/dev/tcp/10.77.0.2/8080" 2>/dev/null || true
sleep 3
kill "$sensor_pid"
wait "$sensor_pid" 2>/dev/null || true
sensor_pid=
wait "$collector_pid" || true
collector_pid=

flows_file=$(ls ./*_flows)
print_records "$flows_file" || { echo "no flows; the sensor said:" >&2; cat sensor.log >&2; exit 1; }
