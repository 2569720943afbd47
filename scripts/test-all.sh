#!/usr/bin/env bash
# Builds both builds and runs every test: native (plain, ASan+UBSan, ThreadSanitizer), the fuzzers'
# smoke runs, and the 32-bit Windows build under Wine.
# HY_VARIANTS picks a subset, for example HY_VARIANTS="native windows".
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-format.sh

variants="${HY_VARIANTS:-native native-asan native-tsan native-fuzz windows}"
jobs="$(nproc)"
failed=()
mkdir -p build

for v in $variants; do
    start=$(date +%s)
    log="build/$v.build.log"
    echo "=== $v: configure and build (log: $log)"
    if ! { cmake --preset "$v" && cmake --build --preset "$v" -j "$jobs"; } >"$log" 2>&1; then
        grep -E -B2 -A6 "error|Error" "$log" | head -n 80 || tail -n 80 "$log"
        failed+=("$v (build)")
        continue
    fi
    echo "=== $v: tests"
    parallel=4
    [ "$v" = windows ] && parallel=2
    ctest --preset "$v" -j "$parallel" || failed+=("$v (tests)")
    echo "=== $v: $(( $(date +%s) - start )) s"
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all variants passed: $variants"
