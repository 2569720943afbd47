#!/usr/bin/env bash
# Builds the native tree with the benchmarks and runs every benchmark program of bench/ in turn, then the
# current-browser benchmark (headless Chromium, bench/current-browser-bench.mjs). Each
# program measures its figures beside their references in the same run and ends with the ratios; this
# script prints them all again at the end.
#
#   bash scripts/bench.sh [benchmark options]
#
# Without options each benchmark runs 5 times, interleaved at random with the others of its program, and
# the ratios are of the medians (a noisy machine shifts both sides of a ratio alike). Options replace
# that, e.g. --benchmark_filter=sync --benchmark_repetitions=9.
# HY_BENCH_CPUS=2,3 runs everything on those cores only (taskset), as the figures in docs/performance.md
# were taken; HY_JOBS sets the build's parallel jobs (default: every core).
# Results: build/native/bench-results/<program>.txt, and the ratios in build/native/bench-results/ratios.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

results=build/native/bench-results
log=build/native-bench.build.log

echo "[1/3] packages (scripts/setup.sh)"
bash scripts/setup.sh

echo "[2/3] building the native tree with the benchmarks (log: $log)"
mkdir -p build
if ! { cmake --preset native -DHY_BENCHMARKS=ON && cmake --build --preset native -j "${HY_JOBS:-$(nproc)}"; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "bench.sh: the build failed; the whole log is in $log" >&2
    exit 1
fi

arguments=("$@")
if [ ${#arguments[@]} -eq 0 ]; then
    arguments=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.3)
fi

pin=()
if [ -n "${HY_BENCH_CPUS:-}" ]; then
    pin=(taskset -c "$HY_BENCH_CPUS")
fi

programs=()
for b in build/native/bench/*; do
    [ -x "$b" ] && [ -f "$b" ] && programs+=("$b")
done

if [ ${#programs[@]} -eq 0 ]; then
    echo "bench.sh: no benchmark program was built in build/native/bench" >&2
    exit 1
fi

rm -rf "$results"
mkdir -p "$results"
echo "[3/3] running ${#programs[@]} benchmark programs on $("${pin[@]}" nproc) of $(nproc --all) cores${HY_BENCH_CPUS:+ (cores $HY_BENCH_CPUS)}"

failed=0
n=0
for b in "${programs[@]}"; do
    n=$((n + 1))
    name=$(basename "$b")
    echo "  [$n/${#programs[@]}] $name"
    if ! "${pin[@]}" "$b" --benchmark_color=false "${arguments[@]}" >"$results/$name.txt" 2>"$results/$name.stderr"; then
        echo "bench.sh: $name failed:" >&2
        tail -n 20 "$results/$name.stderr" >&2
        failed=1
    fi
done

echo "  isLoggedIn through the extension, the host and the runtime, beside the extension's echo (headless Chromium)"
if ! "${pin[@]}" node bench/current-browser-bench.mjs --bin build/native/bin >"$results/current-browser-bench.txt" 2>&1; then
    echo "bench.sh: current-browser-bench failed:" >&2
    tail -n 20 "$results/current-browser-bench.txt" >&2
    failed=1
fi

# Everything a program prints after its last table row is its summary: the ratios.
{
    echo "Ratios of one run, $(date -u '+%Y-%m-%d %H:%M UTC'), $("${pin[@]}" nproc) of $(nproc --all) cores${HY_BENCH_CPUS:+ (cores $HY_BENCH_CPUS)}"
    for b in "${programs[@]}"; do
        name=$(basename "$b")
        echo
        echo "== $name"
        sed 's/\x1b\[[0-9;]*m//g' "$results/$name.txt" | awk '/^-{20,}$/ { summary = ""; next } /^[A-Za-z_][A-Za-z0-9_/:.<>-]* +[0-9.]+ / { summary = ""; next } { summary = summary $0 "\n" } END { printf "%s", summary }' | sed '/^$/d'
    done
    echo
    echo "== current-browser-bench"
    tail -n 4 "$results/current-browser-bench.txt"
} >"$results/ratios.txt"

echo
cat "$results/ratios.txt"
echo
echo "Full tables: $results/<program>.txt; these ratios: $results/ratios.txt"
exit $failed
