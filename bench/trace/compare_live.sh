#!/usr/bin/env bash
# Live comparison, same fault load and kernel filter: CPU per delivered sample of
# `trace-events -q` against `perf record -a`, RUNS times interleaved (5); prints each run and
# the median with its spread (min-max). Runs itself in a private mount namespace with tracefs,
# so the host's mounts stay untouched. Needs root.
#   compare_live.sh BUILD_DIR [FAULTS] [RUNS]
set -euo pipefail
build=${1:?usage: compare_live.sh BUILD_DIR [FAULTS] [RUNS]}
faults=${2:-65536}
runs=${3:-5}
if [[ -z ${QRV_IN_PRIVATE_NS:-} ]]; then
  exec env QRV_IN_PRIVATE_NS=1 unshare -m "$0" "$@"
fi
mount --make-rprivate /
mountpoint -q /sys/kernel/tracing || mount -t tracefs nodev /sys/kernel/tracing
tracer=$build/tools/trace-events/trace-events
load=$build/bench/trace/fault-load
work=$(mktemp -d)
trap '[[ -n ${QRV_KEEP:-} ]] || rm -rf "$work"' EXIT; echo "work: $work"
cpu=$(($(nproc) - 1))
filter="address > 0xffff000000000000"

# Starts "$@" under GNU time, waits until the file $ready is not empty (its start-up), runs the
# load, stops it with SIGINT.
run() {
  local name=$1 ready=$2
  shift 2
  rm -f "$work/$name".*
  /usr/bin/time -f "%U %S" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  for _ in $(seq 600); do
    [[ -s $ready ]] && break
    sleep 0.1
  done
  sleep 1
  "$load" "$faults" "$cpu"
  sleep 1
  pkill -INT -P "$pid" || true
  wait "$pid" || true
}

# One line per run: tracer ns/sample, perf ns/sample, ratio, samples and losses of both.
for i in $(seq "$runs"); do
  run trace "$work/trace.err" "$tracer" -q -f "$filter" exceptions/page_fault_user
  run perf "$work/perf.data" perf record -a -e exceptions:page_fault_user --filter "$filter" -o "$work/perf.data"
  read -r tu ts < <(tail -1 "$work/trace.time")
  read -r pu ps < <(tail -1 "$work/perf.time")
  read -r tsamples tlost < <(sed -n 's/samples=\([0-9]*\) lost=\([0-9]*\)/\1 \2/p' "$work/trace.out")
  stats=$(perf report -i "$work/perf.data" --stats 2>/dev/null)
  psamples=$(awk '/SAMPLE events:/ {print $3; exit}' <<<"$stats")
  plost=$(awk '/LOST events:/ {print $3; exit}' <<<"$stats")
  awk -v i="$i" -v t="$tu $ts" -v p="$pu $ps" -v ts="${tsamples:-0}" -v tl="${tlost:-?}" -v psm="${psamples:-0}" \
    -v pl="${plost:-0}" 'BEGIN {
    split(t, a, " "); split(p, b, " ");
    if (ts == 0 || psm == 0) { printf "run %d: no samples (trace-events %d, perf %d)\n", i, ts, psm; exit 1 }
    tc = (a[1] + a[2]) / ts * 1e9; pc = (b[1] + b[2]) / psm * 1e9;
    printf "run %d: trace-events %.0f ns (%d samples, %s lost), perf record %.0f ns (%d samples, %s lost records), ratio %.2f\n",
      i, tc, ts, tl, pc, psm, pl, tc / pc
  }' | tee -a "$work/runs"
done
echo "faults per run: $faults; median (min-max) of $runs runs:"
awk '{ for (f = 1; f <= NF; ++f) { if ($f == "trace-events") t[NR] = $(f + 1); if ($f == "record") p[NR] = $(f + 1);
       if ($f == "ratio") r[NR] = $(f + 1) } }
  function med(x, n,   i, j, v) {
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (x[j] < x[i]) { v = x[i]; x[i] = x[j]; x[j] = v }
    return sprintf("%g (%g-%g)", x[int((n + 1) / 2)], x[1], x[n])
  }
  END { printf "trace-events ns/sample %s\nperf record ns/sample %s\nratio %s\n", med(t, NR), med(p, NR), med(r, NR) }' "$work/runs"
