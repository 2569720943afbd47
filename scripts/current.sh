#!/usr/bin/env bash
# examples/call-current.html in a current browser: Debian's Chromium in headless mode with the unpacked
# extension (extension/), the native messaging host halcyra-bridge in a plug-in folder laid out as an install
# would be (the reference runtime beside it, "Common" beside the folder), registered for the extension in a
# fresh browser profile; the page is served under www.halcyra.com by a local HTTP server. The host starts the
# runtime itself. Prints the page's console as a timed transcript and, at the end, what the host left behind.
#
#   bash scripts/current.sh            the native host (native build)
#   bash scripts/current.sh --wine     HalcyraVideoCallingBridge.exe under Wine (Windows build)
#
# The layout, the profile and the host's standard error stay in build/<tree>/current-example/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

variant=native
build="${HY_DEMO_BUILD:-build/native}"
preset=native
targets=(native-messaging-host reference-runtime)
if [ "${1:-}" = "--wine" ]; then
    shift
    variant=windows
    build="${HY_DEMO_BUILD:-build/windows}"
    preset=windows
    targets+=(com-proxy)
fi

log="build-$variant-current.log"
echo "=== [1/2] building the host and the runtime ($preset build; log: $log)"
{ cmake --preset "$preset" -B "$build" && cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"; } \
    >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
rm -f "$log"

work="$build/current-example"
echo "=== [2/2] playing examples/call-current.html in headless Chromium (layout and host log: $work)"
exec node tests/current-browser/call-page.mjs --bin "$build/bin" --variant "$variant" --work "$PWD/$work" "$@"
