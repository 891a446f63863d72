#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs its main job on a self-contained local demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build
echo
echo "built programs:"
for p in qrv-engine qrv-sensor qrv-worker qrv-enforcer; do
  f=$(find build -type f -name "$p" -perm -u+x 2>/dev/null | head -n 1)
  if [[ -n $f ]]; then echo "  $p  ($f)"; else echo "  $p  (not built yet)"; fi
done
