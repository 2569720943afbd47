#!/usr/bin/env bash
# Builds both builds and runs every test:
#   native-asan   clang, AddressSanitizer + UndefinedBehaviorSanitizer: the whole native suite, then every
#                 fuzzer's smoke run (the fuzz targets share the tree's objects)
#   native-tsan   ThreadSanitizer: the whole suite again, for the races only it can see
#   windows       the 32-bit Windows build; its tests run under Wine
# HY_VARIANTS picks a subset, for example HY_VARIANTS="native windows" (native is the plain GCC tree).
# Each build's full log is kept in build/<variant>.build.log; the console shows its progress.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check-format.sh

variants="${HY_VARIANTS:-native-asan native-tsan windows}"
jobs="$(nproc)"
failed=()
summary=()
mkdir -p build
run_start=$(date +%s)

# Prints ninja's "[n/N]" progress as one short line per tenth of the build.
progress() {
    awk -v name="$1" '
        match ($0, /^\[[0-9]+\/[0-9]+\]/) {
            split (substr ($0, 2, RLENGTH - 2), p, "/")
            step = int (p[1] * 10 / p[2])
            if (step != last) { printf "    %s: [%d/%d]\n", name, p[1], p[2]; fflush(); last = step }
        }'
}

for v in $variants; do
    start=$(date +%s)
    log="build/$v.build.log"
    echo "=== $v: configure and build with $jobs jobs (log: $log)"
    if ! { cmake --preset "$v" && cmake --build --preset "$v" -j "$jobs"; } 2>&1 | tee "$log" | progress "$v"; then
        grep -E -A12 "^FAILED:|CMake Error" "$log" | head -n 80 || tail -n 80 "$log"
        failed+=("$v (build)")
        continue
    fi
    built=$(date +%s)
    echo "=== $v: built in $(( built - start )) s; tests"
    # Each test program waits on real processes and sockets much of the time, so more run at once than there
    # are cores; the Windows ones each start Wine, which is heavier.
    parallel=$(( jobs * 2 ))
    [ "$v" = windows ] && parallel=$(( jobs + 1 ))
    ctest --preset "$v" -j "$parallel" || failed+=("$v (tests)")
    done_at=$(date +%s)
    summary+=("$v: build $(( built - start )) s, tests $(( done_at - built )) s")
    echo "=== $v: $(( done_at - start )) s"
done

echo "=== times: ${summary[*]:-none}; all in $(( $(date +%s) - run_start )) s"
echo "=== results: build/<variant>/Testing/Temporary/LastTest.log, build logs in build/<variant>.build.log"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all variants passed: $variants"
