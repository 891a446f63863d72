#!/bin/bash
# The stream chain (BM_StreamChain) beside its anchor, one kit channel between two threads
# (BM_ChannelPair): RUNS (5) interleaved runs, then per build and benchmark the median values per
# second with the spread (min-max), and the chain's median as a share of the anchor's.
# BASE=path adds another telemetry_bench (e.g. the one before a change) to the same interleaving.
# The load average is printed before and after: the figures hold only beside it.
# Usage: compare_streams.sh BUILD_DIR   (BUILD_DIR configured with the bench module)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
runs=${RUNS:-5}
benches=("now=$build/bench/telemetry/telemetry_bench")
if [ -n "${BASE:-}" ]; then benches=("base=$BASE" "${benches[@]}"); fi

figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  for b in "${benches[@]}"; do
    # CSV: name, iterations, real time, CPU time, unit, bytes/s, items/s, ...
    "${b#*=}" --benchmark_filter='^BM_(StreamChain|ChannelPair)/' --benchmark_format=csv 2>/dev/null |
      awk -F, -v build="${b%%=*}" '/^"BM_/ { gsub(/"|\/real_time/, "", $1); print build, $1, $7 }' >>"$figures"
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

# Values per second in millions: median (min-max) of each, then the chain's share of the anchor.
sort -k1,1 -k2,2 -k3,3g "$figures" | awk '
  function report(   m) {
    if (n == 0) return
    m = v[int((n + 1) / 2)]
    median[key] = m
    printf "%-5s %-15s %6.3f M/s (%.3f-%.3f, %d runs)\n", b, name, m / 1e6, v[1] / 1e6, v[n] / 1e6, n
  }
  { if ($1 " " $2 != key) { report(); key = $1 " " $2; b = $1; name = $2; n = 0 } v[++n] = $3 }
  END {
    report()
    for (k in median) {
      split(k, p, " ")
      if (p[2] == "BM_StreamChain" && median[p[1] " BM_ChannelPair"] > 0)
        printf "%-5s StreamChain / ChannelPair %.2fx\n", p[1], median[k] / median[p[1] " BM_ChannelPair"]
    }
  }'
