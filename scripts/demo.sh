#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job on a self-contained local demo:
# a small capture made here is replayed through qrv-sensor into collectors on loopback.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
bash scripts/demo-export.sh build
