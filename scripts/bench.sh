#!/usr/bin/env bash
# Builds the native tree and runs every benchmark: the Google Benchmark programs, then the current-browser one
# (headless Chromium, bench/current-browser-bench.mjs).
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
echo "=== current-browser-bench (isLoggedIn through the extension, the host and the runtime, beside the extension's echo)"
node bench/current-browser-bench.mjs --bin build/native/bin
