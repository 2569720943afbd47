#!/usr/bin/env bash
# Builds the native tree and runs every benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
{ cmake --preset native -DHY_BENCHMARKS=ON && cmake --build --preset native -j "$(nproc)"; } >build-bench.log 2>&1 || { tail -n 60 build-bench.log; exit 1; }
rm -f build-bench.log
for b in build/native/bench/*; do
    [ -x "$b" ] && [ -f "$b" ] || continue
    echo "=== $(basename "$b")"
    "$b" "$@"
done
