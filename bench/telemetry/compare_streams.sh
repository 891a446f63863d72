#!/bin/bash
# The telemetry streams idle and on a busy CPU, beside their anchor: the stream chain
# (BM_StreamChain), one kit channel between two threads (BM_ChannelPair, the anchor) and a chargen
# subscription of length 1 read by telemetry-subscribe (300,000 events). Each runs pinned to two
# CPUs and to one, idle and beside CPU hogs (`while :; do :; done`, two per CPU, pinned to the
# same CPUs and started afresh for each run, so that each run meets a placement of its own).
# RUNS (5) interleaved turns; then per build, CPUs and figure the median values per second idle
# and busy with their spread (min-max), the busy median as a share of the idle one with the spread
# of the turns' shares, and the chain's median as a share of the anchor's.
# BASE=DIR adds another build directory (e.g. the one before a change) to the same interleaving.
# CPUS=a,b names the two CPUs (default: the first two this shell may use), the first of them
# the one; keep other work off them. The load average is printed before and after.
# Usage: compare_streams.sh BUILD_DIR   (BUILD_DIR configured with the bench and tools modules)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
runs=${RUNS:-5}
builds=("now=$build")
if [ -n "${BASE:-}" ]; then builds=("base=$(cd "$BASE" && pwd)" "${builds[@]}"); fi
if [ -z "${CPUS:-}" ]; then
  CPUS=$(awk '/^Cpus_allowed_list/ {
           n = split($2, ranges, ",")
           for (i = 1; i <= n && found < 2; i++) {
             m = split(ranges[i], r, "-")
             for (c = r[1]; c <= (m > 1 ? r[2] : r[1]) && found < 2; c++) cpus[++found] = c
           }
           print found > 1 ? cpus[1] "," cpus[2] : cpus[1]
         }' /proc/self/status)
fi
if [[ $CPUS != *,* ]]; then
  echo "two CPUs are needed, got: $CPUS" >&2
  exit 1
fi
for b in "${builds[@]}"; do
  for f in bench/telemetry/telemetry_bench tools/telemetry-subscribe/telemetry-subscribe; do
    if [ ! -x "${b#*=}/$f" ]; then
      echo "missing ${b#*=}/$f: build the targets telemetry_bench and telemetry-subscribe" >&2
      exit 1
    fi
  done
done

work=$(mktemp -d)
hogs=()
stop_hogs() {
  if ((${#hogs[@]})); then
    kill "${hogs[@]}" 2>/dev/null || true
    wait "${hogs[@]}" 2>/dev/null || true
    hogs=()
  fi
}
trap 'stop_hogs; rm -rf "$work"' EXIT
start_hogs() {
  local i
  for ((i = 0; i < $2; i++)); do
    taskset -c "$1" bash -c 'while :; do :; done' &
    hogs+=($!)
  done
  sleep 0.3  # spread over the CPUs
}
echo 'event_filter { chargen_events { length: 1 } } modifier { limit { limit: 300000 } }' >"$work/chargen"

# measure DIR CPUS: "figure values-per-second" lines
measure() {
  # CSV: name, iterations, real time, CPU time, unit, bytes/s, items/s, ...
  taskset -c "$2" "$1/bench/telemetry/telemetry_bench" --benchmark_filter='^BM_(StreamChain|ChannelPair)/' \
    --benchmark_format=csv 2>/dev/null | awk -F, '/^"BM_/ { gsub(/"|\/real_time|BM_/, "", $1); print $1, $7 }'
  # "1 events=N seconds=S"
  taskset -c "$2" "$1/tools/telemetry-subscribe/telemetry-subscribe" -q "$work/chargen" 2>/dev/null |
    awk '{ split($2, e, "="); split($3, s, "="); if (s[2] > 0) print "Chargen", e[2] / s[2] }'
}

figures=$work/figures
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < runs; r++)); do
  for set in "two=$CPUS" "one=${CPUS%%,*}"; do
    cpus=${set#*=}
    n=$((2 * $(tr ',' '\n' <<<"$cpus" | wc -l)))
    for b in "${builds[@]}"; do
      measure "${b#*=}" "$cpus" | sed "s/^/${b%%=*} ${set%%=*} $r idle /" >>"$figures"
      start_hogs "$cpus" "$n"
      measure "${b#*=}" "$cpus" | sed "s/^/${b%%=*} ${set%%=*} $r busy /" >>"$figures"
      stop_hogs
    done
  done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "CPUs: two = $CPUS, one = ${CPUS%%,*}; busy = beside two hogs per CPU; values per second in millions"
echo

# Lines: build cpus turn load figure value.
awk '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    lo = v[1]; hi = v[n]
    return v[int((n + 1) / 2)]
  }
  { key = $1 " " $2 " " $5; keys[key] = 1; vals[key, $4] = vals[key, $4] " " $6; at[key, $4, $3] = $6
    if ($3 > turns) turns = $3 }
  END {
    printf "0 %-5s %-4s %-12s %-26s %-26s %s\n", "build", "cpus", "figure", "idle median (spread)", "busy median (spread)", "busy/idle (turns)"
    for (key in keys) {
      split(key, k, " ")
      mi = median(vals[key, "idle"]); ilo = lo; ihi = hi
      mb = median(vals[key, "busy"]); blo = lo; bhi = hi
      shares = ""
      for (r = 0; r <= turns; r++)
        if (at[key, "idle", r] > 0 && at[key, "busy", r] != "") shares = shares " " at[key, "busy", r] / at[key, "idle", r]
      median(shares)
      printf "1 %-5s %-4s %-12s %7.3f (%.3f-%.3f)      %7.3f (%.3f-%.3f)      %.2f (%.2f-%.2f)\n", k[1], k[2], k[3],
             mi / 1e6, ilo / 1e6, ihi / 1e6, mb / 1e6, blo / 1e6, bhi / 1e6, (mi > 0 ? mb / mi : 0), lo, hi
      chain[k[1] " " k[2], "idle", k[3]] = mi; chain[k[1] " " k[2], "busy", k[3]] = mb; sets[k[1] " " k[2]] = 1
    }
    for (s in sets) for (l = 0; l < 2; l++) {
      load = l ? "busy" : "idle"
      if (chain[s, load, "ChannelPair"] > 0)
        printf "2 %s %s StreamChain / ChannelPair %.2fx\n", s, load, chain[s, load, "StreamChain"] / chain[s, load, "ChannelPair"]
    }
  }' "$figures" | sort -k1,1n -k2,2 -k3,3r -k4,4 | cut -d' ' -f2-
