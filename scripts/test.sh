#!/usr/bin/env bash
# Installs what is needed, builds the tree normally and with sanitizers, builds the fuzz targets
# with clang, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
status=0

echo "== build (RelWithDebInfo)"
bash scripts/build.sh build
echo "== tests"
ctest --test-dir build -j "$jobs" --output-on-failure -LE fuzz || status=1

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/build.sh build-asan -DQRV_SANITIZE=ON -DQRV_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -LE 'fuzz|nosan' || status=1

echo "== fuzz targets (clang, libFuzzer)"
cmake -S "$root" -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQRV_FUZZ=ON -DQRV_BENCH=OFF >/dev/null
cmake --build build-fuzz --target fuzz_targets
ctest --test-dir build-fuzz -j "$jobs" -L fuzz --output-on-failure || status=1

exit $status
