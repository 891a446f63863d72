#!/usr/bin/env bash
# Live comparison, same fault load and kernel filter: CPU per delivered sample of
# `trace-events -q` against `perf record -a`, RUNS times interleaved (5); prints each run and
# the median with its spread (min-max). Each tool also runs once idle (no faults, same waits)
# per run: "above idle" is the CPU beyond that run's, per sample, without the start-up cost
# (perf record's grows with the number of processes on the host). Runs itself in a private
# mount namespace with tracefs, so the host's mounts stay untouched. Needs root.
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
# load of N faults, stops it with SIGINT.
run() {
  local name=$1 n=$2 ready=$3
  shift 3
  rm -f "$work/$name".*
  /usr/bin/time -f "%U %S" -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  for _ in $(seq 600); do
    [[ -s $ready ]] && break
    sleep 0.1
  done
  sleep 1
  "$load" "$n" "$cpu"
  sleep 1
  pkill -INT -P "$pid" || true
  wait "$pid" || true
}
cputime() { awk 'END { print $1 + $2 }' "$work/$1.time"; }

# One line per run: per sample, whole-process and above-idle CPU of both, their ratios, samples
# and losses.
for i in $(seq "$runs"); do
  run trace-idle 0 "$work/trace-idle.err" "$tracer" -q -f "$filter" exceptions/page_fault_user
  run trace "$faults" "$work/trace.err" "$tracer" -q -f "$filter" exceptions/page_fault_user
  run perf-idle 0 "$work/perf.data" perf record -a -e exceptions:page_fault_user --filter "$filter" -o "$work/perf.data"
  run perf "$faults" "$work/perf.data" perf record -a -e exceptions:page_fault_user --filter "$filter" -o "$work/perf.data"
  read -r tsamples tlost < <(sed -n 's/samples=\([0-9]*\) lost=\([0-9]*\)/\1 \2/p' "$work/trace.out")
  stats=$(perf report -i "$work/perf.data" --stats 2>/dev/null)
  psamples=$(awk '/SAMPLE events:/ {print $3; exit}' <<<"$stats")
  plost=$(awk '/LOST events:/ {print $3; exit}' <<<"$stats")
  awk -v i="$i" -v t="$(cputime trace)" -v ti="$(cputime trace-idle)" -v p="$(cputime perf)" -v pi="$(cputime perf-idle)" \
    -v ts="${tsamples:-0}" -v tl="${tlost:-?}" -v psm="${psamples:-0}" -v pl="${plost:-0}" 'BEGIN {
    if (ts == 0 || psm == 0) { printf "run %d: no samples (trace-events %d, perf %d)\n", i, ts, psm; exit 1 }
    tc = t / ts * 1e9; pc = p / psm * 1e9; tm = (t - ti) / ts * 1e9; pm = (p - pi) / psm * 1e9;
    printf "run %d: whole trace-events %.0f ns perf %.0f ns ratio %.2f; above-idle trace-events %.0f ns perf %.0f ns ratio %.2f;" \
      " trace-events %d samples %s lost, perf %d samples %s lost records\n", i, tc, pc, tc / pc, tm, pm, (pm > 0 ? tm / pm : 0), ts, tl, psm, pl
  }' | tee -a "$work/runs"
done
echo "faults per run: $faults; median (min-max) of $runs runs, ns per delivered sample:"
awk 'function med(k, n,   i, j, v, x) {
    for (i = 1; i <= n; ++i) x[i] = col[k, i];
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (x[j] < x[i]) { v = x[i]; x[i] = x[j]; x[j] = v }
    return sprintf("%g (%g-%g)", x[int((n + 1) / 2)], x[1], x[n])
  }
  { col[1, NR] = $5 + 0; col[2, NR] = $8 + 0; col[3, NR] = $11 + 0; col[4, NR] = $14 + 0; col[5, NR] = $17 + 0; col[6, NR] = $20 + 0 }
  END {
    printf "whole process: trace-events %s, perf record %s, ratio %s\n", med(1, NR), med(2, NR), med(3, NR)
    printf "above idle:    trace-events %s, perf record %s, ratio %s\n", med(4, NR), med(5, NR), med(6, NR)
  }' "$work/runs"
