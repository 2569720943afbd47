#!/usr/bin/env bash
# Runs every fuzzer for longer than the test command's smoke run (seconds per fuzzer, default 300), with a
# kept corpus. The fuzzers are built in the ASan tree (build/native-asan), beside the sanitizer tests.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
bash scripts/setup.sh
echo "=== building the fuzzers (native-asan tree; log: build-fuzz.log)"
{ cmake --preset native-asan && cmake --build --preset native-asan -j "$(nproc)"; } >build-fuzz.log 2>&1 || { tail -n 60 build-fuzz.log; exit 1; }
rm -f build-fuzz.log
for source in tests/fuzz/*.cpp; do
    name="$(basename "$source" .cpp)"
    corpus="build/native-asan/tests/corpus/$name"
    mkdir -p "$corpus"
    echo "=== $name for $seconds s (corpus: $corpus)"
    "build/native-asan/bin/$name" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus"
done
