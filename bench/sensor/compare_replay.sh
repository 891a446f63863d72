#!/bin/bash
# Capture-file replay, side by side in one run: qrv-sensor -r exporting to a file collector,
# softflowd -r -c none and a bare libpcap read loop over the same generated captures:
#   bench      1M packets, 100,000 flows, 3,000 live at a time
#   few-live   1M packets, 100,000 flows, 64 live at a time
#   random     1M packets, 100,000 flows all live at once, interleaved at random: a busy server;
#              one cold pass
#   random-l5  the same replayed five times in one run (qrv-sensor -l 5, the bare loop five times
#              over). Each pass replays the same packet times, so the flows of the first pass
#              do not age out: the table stays full and later passes record half their packets.
#              softflowd, which has no loop, reads random-x5.
#   random-x5  the five passes as one capture, each a second after the one before, read once by
#              all three: the steady state of a long-running sensor, its clock going forward
#   small      20,000 packets, 2,000 flows
#   syn-data   36,000 SYNs that carry data (one warning each without the log rate limit)
#   empty      no packets: the start-up cost
# The programs take RUNS (5) turns, interleaved. Wall seconds (of a run of its own): the median
# and the spread (min-max); user+system CPU seconds: the median; rss_MB: the largest peak RSS of
# the runs. The ratios are those of the median walls, with the spread of the per-turn ratios.
# BASE_SENSOR=path times another qrv-sensor build beside it (e.g. the one before a change).
# CAPTURES="empty small" runs only those captures (default: all but random-l5 and random-x5,
# whose softflowd runs take minutes). The load average is printed before and after.
# The empty capture also gets cpu_ms: the median start-up CPU in milliseconds from perf stat.
# Usage: compare_replay.sh BUILD_DIR [WORK_DIR]   (BUILD_DIR configured with the bench module)
set -euo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$(mktemp -d /tmp/qrv_replay_bench.XXXXXX)}
mkdir -p "$work/run/conf"
runs=${RUNS:-5}
captures=${CAPTURES:-bench few-live random small syn-data empty}
wanted() { [[ " $captures " == *" $1 "* ]]; }

if ! command -v softflowd >/dev/null; then
  echo "softflowd is missing: scripts/install-deps.sh installs it" >&2
  exit 1
fi

sensor=$build/src/sensor/ovs/qrv-sensor
make=$build/bench/sensor/sensor_make_capture
# make_capture FILE CAPTURE... ARGS: FILE.pcap made once, when one of the captures is wanted.
make_capture() {
  local file=$1 need=0
  shift
  while [ "$1" != -- ]; do
    if wanted "$1"; then need=1; fi
    shift
  done
  shift
  if [ $need = 1 ] && [ ! -f "$work/$file.pcap" ]; then "$make" "$work/$file.pcap" "$@" >/dev/null; fi
}
make_capture bench bench -- 100000 10 3000
make_capture few-live few-live -- 100000 10 64
make_capture random random random-l5 -- 100000 10 100000
make_capture random-x5 random-l5 random-x5 -- 100000 10 100000 5
make_capture small small -- 2000 10 2000
make_capture syn-data syn-data -- syn-data 36000
# A capture-file header and nothing else.
printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x01\x00\x00\x00' > "$work/empty.pcap"
echo bench-sensor > "$work/run/sensor_id"
printf 'hostname: bench\ndrop_privilege: 0\ncollector_url: file://SENSOR_ID:flows\n' > "$work/run/conf/.sensor_config"

# The capture of a turn: the file qrv-sensor and the bare loop read, how many times, and softflowd's.
loops=1
file=
softflowd_file=
set_capture() {
  case $1 in
    random-l5)
      loops=5
      file=$work/random.pcap
      softflowd_file=$work/random-x5.pcap
      ;;
    *)
      loops=1
      file=$work/$1.pcap
      softflowd_file=$file
      ;;
  esac
}

# Runs program NAME on the capture behind the command in the remaining arguments (none, GNU time
# or perf stat), with no collector file left from an earlier run.
run_program() {
  local name=$1
  shift
  rm -f "$work/run/bench-sensor_flows"
  case $name in
    "bare libpcap loop") "$@" "$build/bench/sensor/sensor_bare_pcap_loop" "$file" "$loops" ;;
    "softflowd -r") "$@" softflowd -6 -d -c none -p "$work/softflowd.pid" -r "$softflowd_file" -n 127.0.0.2:9995 ;;
    "qrv-sensor (base)") "$@" "$BASE_SENSOR" -r "$file" -l "$loops" ;;
    "qrv-sensor -r") "$@" "$sensor" -r "$file" -l "$loops" ;;
  esac
}

# One run of program NAME on capture CAP: "wall cpu rss_kb lines cpu_ms" (lines: of its output).
# GNU time's wall figure is in hundredths, too coarse for the small capture: the wall time comes
# from a run of its own, in milliseconds and without the wrapper's start. GNU time rounds CPU to
# 10 ms, too coarse for the start-up figure: the empty capture's cpu_ms comes from perf's
# task-clock ("-" without perf).
one_run() {
  local start end u s m ms=-
  start=$(date +%s%N)
  run_program "$1" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  run_program "$1" /usr/bin/time -f "%U %S %M" -o "$work/time" >"$work/out" 2>&1 || true
  read -r u s m <"$work/time"
  if [ "$2" = empty ] && command -v perf >/dev/null; then
    run_program "$1" perf stat -x, -e task-clock -o "$work/perf" >/dev/null 2>&1 || true
    ms=$(awk -F, '/task-clock/ { print $1 }' "$work/perf")
  fi
  echo "$(awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }') $(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.3f", u + s }') $m $(wc -l <"$work/out") $ms"
}

# Column COL of the runs of program P: its median, or with "min"/"max" its least or greatest value.
column() {
  local p=$1 col=$2 which=${3:-median}
  awk -v c="$col" '{ print $c }' "$work/runs.$p" | sort -g | case $which in
    median) sed -n "$(((runs + 1) / 2))p" ;;
    min) head -1 ;;
    max) tail -1 ;;
  esac
}

# "R.RRx (min-max)": the ratio of the median walls of programs A and B, and the spread of the ratios
# of the walls of each turn.
ratio() {
  local a=$1 b=$2
  paste -d' ' <(awk '{ print $1 }' "$work/runs.$a") <(awk '{ print $1 }' "$work/runs.$b") |
    awk -v ma="$(column "$a" 1)" -v mb="$(column "$b" 1)" '
      { r = $2 > 0 ? $1 / $2 : 0; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
      END { printf "%.2fx (%.2f-%.2f)", (mb > 0 ? ma / mb : 0), lo, hi }'
}

programs=("bare libpcap loop" "softflowd -r")
if [ -n "${BASE_SENSOR:-}" ]; then programs+=("qrv-sensor (base)"); fi
programs+=("qrv-sensor -r")
bare=0
softflowd=1

cd "$work/run"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-9s %-18s %8s %-13s %8s %9s %7s %8s\n" capture program wall_s "(min-max)" cpu_s rss_MB lines cpu_ms
for cap in $captures; do
  set_capture "$cap"
  # The programs take turns run by run, so that a change in the machine's load shifts them alike.
  for p in "${!programs[@]}"; do : >"$work/runs.$p"; done
  for _ in $(seq "$runs"); do
    for p in "${!programs[@]}"; do one_run "${programs[$p]}" "$cap" >>"$work/runs.$p"; done
  done
  for p in "${!programs[@]}"; do
    printf "%-9s %-18s %8.3f %-13s %8.3f %9.1f %7s %8s\n" "$cap" "${programs[$p]}" "$(column "$p" 1)" \
      "($(column "$p" 1 min)-$(column "$p" 1 max))" "$(column "$p" 2)" \
      "$(awk -v m="$(column "$p" 3 max)" 'BEGIN { print m / 1024 }')" "$(column "$p" 4)" "$(column "$p" 5)"
  done
  for p in "${!programs[@]}"; do
    if [[ "${programs[$p]}" == qrv-sensor* ]]; then
      printf "%-9s %s: %s softflowd, %s the bare loop\n" "$cap" "${programs[$p]}" "$(ratio $softflowd "$p")" \
        "$(ratio $bare "$p")"
    fi
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
