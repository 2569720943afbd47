#!/usr/bin/env bash
# The page demo: builds the plug-in core into page-demo, a program that plays the browser (the page's
# script runs in a real JavaScript engine), and runs it against the reference runtime beside it. It
# prints the page's view as a timed transcript and where the plug-in's log file went.
#
#   bash scripts/demo.sh [page-demo options]              native build
#   bash scripts/demo.sh --windows [page-demo options]    32-bit Windows build, under Wine
#
# page-demo's options: --url URL, --page FILE, --no-log, --timeout-seconds N, --transcript FILE,
# --help. The exit code is page-demo's: 0 when the page completed its scenario.
# HY_DEMO_BUILD=DIR builds in DIR instead of the preset's folder (build/native, build/windows).
set -euo pipefail
cd "$(dirname "$0")/.."

preset=native
if [ "${1:-}" = "--windows" ]; then
    preset=windows
    shift
fi

bash scripts/setup.sh

build="${HY_DEMO_BUILD:-build/$preset}"
log="build-$preset-demo.log"
targets=(page-demo reference-runtime)
# On Windows the COM proxy lies beside the plug-in too; the version check reads its version.
[ "$preset" = windows ] && targets+=(com-proxy)
{ cmake --preset "$preset" -B "$build" && cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } \
    >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
rm -f "$log"

if [ "$preset" = windows ]; then
    exec bash scripts/wine-run.sh "$build/bin/page-demo.exe" "$@"
fi
exec "$build/bin/page-demo" "$@"
