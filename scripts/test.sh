#!/usr/bin/env bash
# Installs what is needed, then builds and tests the tree three ways: a hardened release build;
# one clang build with AddressSanitizer and UndefinedBehaviorSanitizer that also runs the fuzz
# targets; a ThreadSanitizer build of the threaded modules. Warnings are errors throughout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
status=0

echo "== build (RelWithDebInfo, hardened)"
bash scripts/build.sh build -DQRV_WERROR=ON
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure -LE fuzz || status=1

echo "== build (clang, AddressSanitizer + UndefinedBehaviorSanitizer, fuzz targets)"
bash scripts/build.sh build-san -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DQRV_FUZZ=ON -DQRV_WERROR=ON -DQRV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-san -j "$jobs" --output-on-failure -LE 'fuzz|nosan' || status=1
echo "== fuzz targets"
ctest --test-dir build-san -j "$jobs" -L fuzz --output-on-failure || status=1

# The threaded modules only: this build is also the check that a module subset builds alone.
echo "== build (ThreadSanitizer, threaded modules)"
bash scripts/build.sh build-tsan -DQRV_TSAN=ON -DQRV_WERROR=ON -DQRV_BENCH=OFF \
  -DQRV_MODULES="common/proto;src/common;src/sensor/common;src/sensor/ovs;deep;qrvtrace"
echo "== tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j "$jobs" --output-on-failure -L tsan || status=1

exit $status
