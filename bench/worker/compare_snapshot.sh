#!/bin/bash
# A warm process snapshot beside its anchors, in one run of the snapshot benchmark: five
# repetitions of each, interleaved at random, and per benchmark the median CPU microseconds per
# process with the spread (min-max), then the ratios to `ps -eo pid,ppid,user,args`.
# The runs take the shared bench lock (BENCH_LOCK). RUNS=3 repeats the whole run (consecutive runs).
# Usage: compare_snapshot.sh BUILD_DIR   (BUILD_DIR configured with the bench module)
set -euo pipefail
bench=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)/bench/worker/worker_snapshot_bench
# The consecutive runs under one hold of the lock.
if [ -z "${QRV_BENCH_LOCKED:-}" ]; then
  QRV_BENCH_LOCKED=1 exec flock "${BENCH_LOCK:-/work/wt/bench.lock}" "$0" "$@"
fi
for ((run = 1; run <= ${RUNS:-1}; run++)); do
  out=$(mktemp /tmp/qrv_snapshot_bench.XXXXXX.json)
  echo "run $run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  "$bench" --benchmark_filter='BM_(WarmSnapshot|ReadersOnly|PsAnchor|BareCLoop)' \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_format=json 2>/dev/null >"$out"
  python3 - "$out" <<'PY'
import json, statistics, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") == "iteration":
        runs.setdefault(b["run_name"].split("/")[0], []).append(b["cpu_ns_per_process"] / 1000)
med = {k: statistics.median(v) for k, v in runs.items()}
for k in ("BM_WarmSnapshot", "BM_ReadersOnly", "BM_PsAnchor", "BM_BareCLoop"):
    print(f"  {k:16s} {med[k]:6.1f} us/process  ({min(runs[k]):.1f}-{max(runs[k]):.1f})")
ps = med["BM_PsAnchor"]
print(f"  warm/ps {med['BM_WarmSnapshot'] / ps:.2f}  readers/ps {med['BM_ReadersOnly'] / ps:.2f}"
      f"  warm/bare loop {med['BM_WarmSnapshot'] / med['BM_BareCLoop']:.2f}")
PY
  rm -f "$out"
done
