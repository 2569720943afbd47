#!/usr/bin/env bash
# The main job: the page demo. A host program plays the browser for the plug-in: a page script (in a
# real JavaScript engine) sets the plug-in up, logs in, makes a call, hangs up and shuts the runtime
# down, against the reference runtime that the plug-in starts itself. Prints the page's view as a
# timed transcript and where the plug-in's log file went.
#
#   bash scripts/run.sh              native build
#   bash scripts/run.sh --windows    the 32-bit Windows build, under Wine
#   bash scripts/run.sh --activex    the example page for Internet Explorer (examples/call-ie.html) in
#                                    test-container under Wine: the real ActiveX control, registered with
#                                    regsvr32, created by Wine's COM runtime and scripted by Wine's JScript
#
# Further options go to the demo (--url URL, --page FILE, --no-log, --help) or, with --activex, to
# test-container (--page FILE, --url URL, --user-agent TEXT, --timeout-seconds N).
set -euo pipefail

if [ "${1:-}" = "--activex" ]; then
    shift
    cd "$(dirname "$0")/.."
    bash scripts/setup.sh
    build="${HY_DEMO_BUILD:-build/windows}"
    log="build-windows-activex.log"
    { cmake --preset windows -B "$build" && cmake --build "$build" -j "$(nproc)" --target test-container; } \
        >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
    rm -f "$log"
    exec bash scripts/wine-run.sh "$build/bin/test-container.exe" "$@"
fi

exec bash "$(dirname "$0")/demo.sh" "$@"
