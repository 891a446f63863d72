#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job on a self-contained local demo:
# qrv-sensor captures live on a veth pair in network namespaces made here, into collectors in its
# namespace; where namespaces cannot be made, a small capture made here is replayed instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
if ip netns add "qrvdemo-probe-$$" 2>/dev/null; then
  ip netns del "qrvdemo-probe-$$"
  bash scripts/demo-live.sh build
else
  echo "live capture needs root and network namespaces: replaying a capture instead"
  bash scripts/demo-export.sh build
fi
