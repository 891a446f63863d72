#!/usr/bin/env bash
# The whole agent on one machine (Debian 12, as root): installs what the agent needs to build and
# run, builds the programs and the tools the demo uses outside the checkout, and runs
# scripts/demo-agent.sh, which installs the agent into a scratch directory, runs it against
# collectors and a front end of its own and prints what arrived. The build is kept for the next
# run from the same checkout; nothing else stays.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# One build directory per checkout: CMake refuses a build directory made from another source tree.
build=${QRV_DEMO_BUILD:-/var/tmp/qrv-demo-build-$(printf '%s' "$root" | sha256sum | cut -c1-12)}
bash "$root/scripts/install-deps.sh" --run
echo "== building the agent and the demo's tools in $build"
# CI's optimisation: at GCC's -O3 a few files draw false warnings.
bash "$root/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DQRV_BENCH=OFF \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -- \
  qrv-engine qrv-sensor qrv-worker qrv-enforcer flow-collector qrv-efe qrv-sign process-events-check
status=0
bash "$root/scripts/demo-agent.sh" "$build" || status=$?
echo "the build in $build is kept for the next run (rm -rf $build removes it)"
exit $status
