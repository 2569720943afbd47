#!/usr/bin/env bash
# The main job: examples/call.html in the test browser under Wine, against the real 32-bit
# npHalcyraVideoCalling.dll in a plug-in folder laid out as an install would be, with the reference runtime
# that the library starts itself. The page sets the plug-in up, logs in, calls, hangs up and shuts the runtime
# down; the transcript shows every step and, at the end, what the library left behind.
#
#   bash scripts/run.sh              the test browser (scripts/browser.sh), 32-bit Windows build under Wine
#   bash scripts/run.sh --activex    the example page for Internet Explorer (examples/call-ie.html) in
#                                    test-container under Wine: the real ActiveX control, registered with
#                                    regsvr32, created by Wine's COM runtime and scripted by Wine's JScript
#   bash scripts/run.sh --native     the page demo of the plug-in core, native build (scripts/demo.sh)
#   bash scripts/run.sh --windows    the page demo, 32-bit Windows build under Wine
#   bash scripts/run.sh --current    examples/call-current.html in headless Chromium through the extension
#                                    and the native messaging host (scripts/current.sh; add --wine for the
#                                    Windows host under Wine)
#
# Further options go to the program (test-browser --help, test-container --help, page-demo --help).
set -euo pipefail
here="$(dirname "$0")"

case "${1:-}" in
    --native)
        shift
        exec bash "$here/demo.sh" "$@"
        ;;
    --windows)
        exec bash "$here/demo.sh" "$@"
        ;;
    --current)
        shift
        exec bash "$here/current.sh" "$@"
        ;;
    --activex)
        shift
        cd "$here/.."
        bash scripts/setup.sh
        build="${HY_DEMO_BUILD:-build/windows}"
        log="build-windows-activex.log"
        echo "=== building the library and test-container (Windows build; log: $log)"
        { cmake --preset windows -B "$build" && cmake --build "$build" -j "$(nproc)" --target test-container; } \
            >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
        rm -f "$log"
        exec bash scripts/wine-run.sh "$build/bin/test-container.exe" "$@"
        ;;
    *)
        exec bash "$here/browser.sh" "$@"
        ;;
esac
