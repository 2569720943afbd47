#!/usr/bin/env bash
# examples/call.html in the test browser, under Wine: builds the 32-bit Windows tree (the test browser, the
# plug-in library, the COM proxy and the reference runtime), lays out a plug-in folder as an install would (the
# library with HalcyraVideoCalling.exe and HalcyraVideoCallingProxy.exe beside it, "Common" beside the folder), and plays the page against the real
# npHalcyraVideoCalling.dll, which starts the runtime itself. Prints the page's view as a timed transcript,
# what the plug-in left behind, and where its log file went.
#
#   bash scripts/browser.sh [test-browser options] [PAGE.html]
#
# test-browser's options: --url URL, --user-agent TEXT, --resize WxH, --timeout-seconds N, --transcript FILE,
# --help. Without a page it plays examples/call.html. The exit code is the browser's: 0 when the page closed
# itself with nothing left behind.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build="${HY_DEMO_BUILD:-build/windows}"
log="build-windows-browser.log"
echo "=== building the test browser, the library, the proxy and the runtime (Windows build; log: $log)"
{ cmake --preset windows -B "$build" &&
    cmake --build "$build" -j "$(nproc)" --target test-browser npHalcyraVideoCalling reference-runtime com-proxy; } \
    >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
rm -f "$log"

install="$build/call-example"
rm -rf "$install"
mkdir -p "$install/Plugin" "$install/Common"
cp "$build/bin/npHalcyraVideoCalling.dll" "$build/bin/HalcyraVideoCalling.exe" "$build/bin/HalcyraVideoCallingProxy.exe" \
    "$install/Plugin/"

page=()
case " $* " in
    *.htm\ * | *.html\ *) ;;
    *) page=("$build/bin/examples/call.html") ;;
esac

status=0
bash scripts/wine-run.sh "$build/bin/test-browser.exe" --plugins "$install/Plugin" "$@" "${page[@]}" || status=$?

for f in "$install"/Plugin/webplugin-*.log; do
    [ -e "$f" ] && echo "plug-in log: $f"
done
exit "$status"
