#!/bin/bash
# The enforcer's benchmarks beside their anchors, five repetitions of each interleaved at random:
#   re-apply of an unchanged 10,000-rule policy and a 1 % update, each beside the raw restore of
#   the same content (ipset restore plus both iptables restores; targets at most 2x and 3x);
#   a 16 MiB report through the mailboxes beside two plain copies and a parse (target at most 2x).
# Per benchmark the median wall milliseconds with the spread (min-max), then the ratio of the
# medians with the spread of the per-repetition ratios. Runs as root (private network namespaces).
# The runs take the shared bench lock (BENCH_LOCK). RUNS=3 repeats the whole run.
# Usage: compare.sh BUILD_DIR   (BUILD_DIR configured with the bench module)
set -euo pipefail
dir=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)/bench/enforcement
if [ -z "${QRV_BENCH_LOCKED:-}" ]; then
  QRV_BENCH_LOCKED=1 exec flock "${BENCH_LOCK:-/tmp/qrv_bench.lock}" "$0" "$@"
fi
for ((run = 1; run <= ${RUNS:-1}; run++)); do
  apply=$(mktemp /tmp/qrv_apply_bench.XXXXXX.json)
  mailbox=$(mktemp /tmp/qrv_mailbox_bench.XXXXXX.json)
  echo "run $run, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  (cd "$(mktemp -d /tmp/qrv_apply_work.XXXXXX)" &&
    "$dir/enforcement_iptables_apply_bench" --benchmark_filter='BM_(RawRestore|Reapply|UpdateOnePercent)' \
      --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
      --benchmark_format=json 2>/dev/null >"$apply")
  "$dir/enforcement_mailbox_bench" --benchmark_filter='/16777216' \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_format=json 2>/dev/null >"$mailbox"
  python3 - "$apply" "$mailbox" <<'PY'
import json, statistics, sys
runs = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "iteration":
            ms = b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[b["time_unit"]]
            runs.setdefault(b["run_name"].split("/")[0], []).append(ms)
med = {k: statistics.median(v) for k, v in runs.items()}
for k, v in runs.items():
    print(f"  {k:22s} {med[k]:9.1f} ms  ({min(v):.1f}-{max(v):.1f})")
for num, anchor, target in (("BM_Reapply", "BM_RawRestore", 2), ("BM_UpdateOnePercent", "BM_RawRestore", 3),
                            ("BM_MailboxRoundTrip", "BM_TwoCopiesAndParse", 2)):
    pairs = [a / b for a, b in zip(runs[num], runs[anchor])]
    print(f"  {num} / {anchor}: {med[num] / med[anchor]:.2f}x ({min(pairs):.2f}-{max(pairs):.2f}), target <= {target}x")
PY
  rm -f "$apply" "$mailbox"
done
