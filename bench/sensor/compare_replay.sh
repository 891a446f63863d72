#!/bin/bash
# Capture-file replay, side by side in one run: qrv-sensor -r exporting to a file collector,
# softflowd -r -c none and a bare libpcap read loop over the same generated captures:
#   bench     1M packets, 100,000 flows, 3,000 live at a time
#   few-live  1M packets, 100,000 flows, 64 live at a time
#   small     20,000 packets, 2,000 flows
#   syn-data  36,000 SYNs that carry data (one warning each without the log rate limit)
#   empty     no packets: the start-up cost
# Each figure is the median of RUNS runs (5): wall seconds (of a run of its own), user+system CPU
# seconds, peak RSS.
# BASE_SENSOR=path times another qrv-sensor build beside it (e.g. the one before a change).
# CAPTURES="empty small" runs only those captures. The load average is printed before and after.
# The empty capture also gets cpu_ms: the median start-up CPU in milliseconds from perf stat.
# Usage: compare_replay.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with the bench module)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/qrv_replay_bench.XXXXXX)}
mkdir -p "$work/run/conf"
runs=${RUNS:-5}
captures=${CAPTURES:-bench few-live small syn-data empty}
wanted() { [[ " $captures " == *" $1 "* ]]; }

if ! command -v softflowd >/dev/null; then
  echo "softflowd is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi

sensor=$build/src/sensor/ovs/qrv-sensor
make=$build/bench/sensor/sensor_make_capture
make_capture() { if wanted "$1" && [ ! -f "$work/$1.pcap" ]; then "$make" "$work/$1.pcap" "${@:2}" >/dev/null; fi; }
make_capture bench 100000 10 3000
make_capture few-live 100000 10 64
make_capture small 2000 10 2000
make_capture syn-data syn-data 36000
# A capture-file header and nothing else.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' > "$work/empty.pcap"
echo bench-sensor > "$work/run/sensor_id"
printf 'hostname: bench\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n' > "$work/run/conf/.sensor_config"

# Runs program NAME on capture FILE behind the command in the remaining arguments (none, GNU time
# or perf stat), with no collector file left from an earlier run.
run_program() {
  local name=$1 f=$2
  shift 2
  rm -f "$work/run/bench-sensor_flows"
  case $name in
    "bare libpcap loop") "$@" "$build/bench/sensor/sensor_bare_pcap_loop" "$f" ;;
    "softflowd -r") "$@" softflowd -6 -d -c none -p "$work/softflowd.pid" -r "$f" -n 127.0.0.2:9995 ;;
    "qrv-sensor (base)") "$@" "$BASE_SENSOR" -r "$f" ;;
    "qrv-sensor -r") "$@" "$sensor" -r "$f" ;;
  esac
}

# One run of program NAME on FILE: "wall cpu rss_kb lines cpu_ms" (lines: of its output). GNU time's
# wall figure is in hundredths, too coarse for the small capture: the wall time comes from a run of
# its own, in milliseconds and without the wrapper's start. GNU time rounds CPU to 10 ms, too coarse
# for the start-up figure: the empty capture's cpu_ms comes from perf's task-clock ("-" without perf).
one_run() {
  local start end u s m ms=-
  start=$(date +%s%N)
  run_program "$1" "$2" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  run_program "$1" "$2" /usr/bin/time -f "%U %S %M" -o "$work/time" >"$work/out" 2>&1 || true
  read -r u s m <"$work/time"
  if [ "$3" = empty ] && command -v perf >/dev/null; then
    run_program "$1" "$2" perf stat -x, -e task-clock -o "$work/perf" >/dev/null 2>&1 || true
    ms=$(awk -F, '/task-clock/ { print $1 }' "$work/perf")
  fi
  echo "$(awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }') $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", u + s }') $m $(wc -l <"$work/out") $ms"
}

programs=("bare libpcap loop" "softflowd -r")
if [ -n "${BASE_SENSOR:-}" ]; then programs+=("qrv-sensor (base)"); fi
programs+=("qrv-sensor -r")

cd "$work/run"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-9s %-18s %8s %8s %9s %7s %8s\n" capture program wall_s cpu_s rss_MB lines cpu_ms
for cap in $captures; do
  f=$work/$cap.pcap
  # The programs take turns run by run, so that a change in the machine's load shifts them alike.
  for p in "${!programs[@]}"; do : >"$work/runs.$p"; done
  for _ in $(seq "$runs"); do
    for p in "${!programs[@]}"; do one_run "${programs[$p]}" "$f" "$cap" >>"$work/runs.$p"; done
  done
  declare -A wall=()
  med=$(((runs + 1) / 2))
  for p in "${!programs[@]}"; do
    read -r w c m l ms <<<"$(for col in 1 2 3 4 5; do
      awk -v c="$col" '{ print $c }' "$work/runs.$p" | sort -g | sed -n "${med}p"
    done | paste -sd' ')"
    wall[${programs[$p]}]=$w
    printf "%-9s %-18s %8.3f %8.3f %9.1f %7s %8s\n" "$cap" "${programs[$p]}" "$w" "$c" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')" "$l" "$ms"
  done
  awk -v q="${wall[qrv-sensor -r]}" -v s="${wall[softflowd -r]}" -v b="${wall[bare libpcap loop]}" -v c="$cap" \
    'BEGIN { if (q > 0) printf "%-9s qrv-sensor: %.2fx softflowd, %.2fx the bare loop\n", c, s / q, b / q }'
  unset wall
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
