#!/usr/bin/env bash
# Live comparison, same fault load and kernel filter: CPU per delivered sample of
# `trace-events -q` against `perf record -a`. Runs itself in a private mount namespace with
# tracefs, so the host's mounts stay untouched. Needs root.
#   compare_live.sh BUILD_DIR [FAULTS]
set -euo pipefail
build=${1:?usage: compare_live.sh BUILD_DIR [FAULTS]}
faults=${2:-200000}
if [[ -z ${QRV_IN_PRIVATE_NS:-} ]]; then
  exec env QRV_IN_PRIVATE_NS=1 unshare -m "$0" "$@"
fi
mount --make-rprivate /
mount -t tracefs nodev /sys/kernel/tracing
tracer=$build/tools/trace-events/trace-events
load=$build/bench/trace/fault-load
work=$(mktemp -d)
trap '[[ -n ${QRV_KEEP:-} ]] || rm -rf "$work"' EXIT; echo "work: $work"
cpu=$(($(nproc) - 1))
filter="address > 0xffff000000000000"

# Starts "$@" under GNU time, waits for its start-up, runs the load, stops it with SIGINT.
run() {
  local name=$1 ready=$2
  shift 2
  /usr/bin/time -f "%U %S" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  for _ in $(seq 600); do
    grep -q "$ready" "$work/$name.err" 2>/dev/null && break
    sleep 0.1
  done
  sleep 1
  "$load" "$faults" "$cpu"
  sleep 1
  pkill -INT -P "$pid" || true
  wait "$pid" || true
}

run trace ready "$tracer" -q -f "$filter" exceptions/page_fault_user
run perf "" perf record -a -e exceptions:page_fault_user --filter "$filter" -o "$work/perf.data"

read -r tu ts < <(tail -1 "$work/trace.time")
read -r pu ps < <(tail -1 "$work/perf.time")
read -r tsamples tlost < <(sed -n 's/samples=\([0-9]*\) lost=\([0-9]*\)/\1 \2/p' "$work/trace.out")
psamples=$(perf report -i "$work/perf.data" --stats 2>/dev/null | awk '/SAMPLE events:/ {print $3; exit}')
plost=$(perf report -i "$work/perf.data" --stats 2>/dev/null | awk '/LOST events:/ {print $3; exit}')
echo "faults generated: $faults"
echo "trace-events: samples=$tsamples lost=$tlost cpu=$(echo "$tu + $ts" | bc)s"
echo "perf record:  samples=${psamples:-?} lost-records=${plost:-0} cpu=$(echo "$pu + $ps" | bc)s"
awk -v t="$tu $ts" -v p="$pu $ps" -v ts="$tsamples" -v psm="${psamples:-0}" 'BEGIN {
  split(t, a, " "); split(p, b, " ");
  if (ts > 0 && psm > 0) {
    tc = (a[1] + a[2]) / ts * 1e9; pc = (b[1] + b[2]) / psm * 1e9;
    printf "CPU per delivered sample: trace-events %.0f ns, perf record %.0f ns, ratio %.2f\n", tc, pc, tc / pc
  }
}'
