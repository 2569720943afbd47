#!/usr/bin/env bash
# Runs every fuzzer for longer than the test command's smoke run (seconds per fuzzer, default 300).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
bash scripts/setup.sh
{ cmake --preset native-fuzz && cmake --build --preset native-fuzz -j "$(nproc)"; } >build-fuzz.log 2>&1 || { tail -n 60 build-fuzz.log; exit 1; }
rm -f build-fuzz.log
for f in build/native-fuzz/bin/fuzz_*; do
    name="$(basename "$f")"
    corpus="build/native-fuzz/tests/corpus/$name"
    mkdir -p "$corpus"
    echo "=== $name for $seconds s"
    "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus"
done
