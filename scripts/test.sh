#!/usr/bin/env bash
# Installs what is needed, then builds and tests the tree three ways: a hardened release build;
# one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that also runs the fuzz
# targets; a ThreadSanitizer build of the threaded tests. Warnings are errors throughout.
# Debug information is cut to what the sanitizers' reports need: it is a third of the build
# time, and the whole run has to fit a two-core machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
status=0
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# A test that hangs fails after 300 seconds instead of eating the run's time. A failed test fails
# the run: it is never run again, and so does a stage that selects no test. Each stage's output
# and results are kept so that the failures and the skipped tests can be shown again at the end,
# where a reader of a long run's last lines sees them.
run_tests() {
  local stage=$1
  shift
  ctest --timeout 300 -j "$jobs" --output-on-failure --no-tests=error \
    --output-junit "$logs/$stage.xml" "$@" 2>&1 | tee "$logs/$stage.log"
}

# Every skipped test of every stage with its reason: GoogleTest's lines after "Skipped", else the
# last line the test printed (the scripts say why before they exit with 77).
skipped_tests() {
  local xml
  for xml in "$logs"/*.xml; do
    [ -e "$xml" ] || continue
    awk -v stage="$(basename "$xml" .xml)" '
      function unescape(s) {
        gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
        gsub(/&amp;/, "\\&", s)
        return s
      }
      /<testcase / {
        name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
        skipped = 0; reason = ""; last = ""; taking = 0
      }
      /<skipped / { skipped = 1 }
      /: Skipped$/ { taking = 1; next }
      /\[  SKIPPED \]/ { taking = 0 }
      { line = $0; sub(/^[[:space:]]*<system-out>/, "", line) }
      taking && NF { reason = reason (reason == "" ? "" : " ") line }
      line != "" && line !~ /^[[:space:]]*</ { last = line }
      /<\/testcase>/ && skipped {
        printf "%s: %s: %s\n", stage, unescape(name), unescape(reason != "" ? reason : last)
      }' "$xml"
  done
}

echo "== build (release, hardened)"
bash scripts/build.sh build -DQRV_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
echo "== tests"
run_tests release --test-dir build -LE fuzz || status=1

echo "== build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets)"
bash scripts/build.sh build-san -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQRV_FUZZ=ON -DQRV_WERROR=ON -DQRV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_tests sanitizers --test-dir build-san -LE fuzz || status=1
echo "== fuzz targets"
run_tests fuzz --test-dir build-san -L fuzz || status=1

# The threaded modules only, and of them only what the threaded tests need: configuring the
# subset is also the check that it stands alone.
echo "== build (ThreadSanitizer, threaded tests)"
bash scripts/build.sh build-tsan -DQRV_TSAN=ON -DQRV_WERROR=ON -DQRV_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DQRV_MODULES="common/proto;src/common;src/sensor/common;src/sensor/ovs;deep;qrvtrace;src/policy-enforcement" \
  -- tsan_tests
echo "== tests under ThreadSanitizer"
# A fixed time zone: glog's first look-up of the local zone races with itself (a report in the
# C library, not in our code).
TZ=UTC TSAN_OPTIONS=halt_on_error=1 run_tests tsan --test-dir build-tsan -L tsan || status=1

echo "== skipped tests"
skipped_tests
if [ "$status" -ne 0 ]; then
  # ctest prints a failed test's output right after its result line, up to the next test's line;
  # the assertions that failed come last, where the end of a long log shows them.
  failed_blocks() {
    awk '/Test +#[0-9]+:.*\*\*\*(Failed|Timeout|Exception)/ { show = 1; n = 0; print; next }
         /^ *([0-9]+\/[0-9]+ Test +#|Start +[0-9]+:)/ || /^[0-9]+% tests passed/ { show = 0 }
         show && n++ < 150' "$logs"/*.log
  }
  echo "== output of the failed tests"
  failed_blocks
  echo "== failed assertions"
  failed_blocks |
    grep -A4 -E 'Test +#[0-9]+:.*\*\*\*|: Failure$|ERROR: (Address|Thread|Leak)Sanitizer|runtime error:' || true
fi
exit $status
