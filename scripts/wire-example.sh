#!/usr/bin/env bash
# Builds the native tree and shows the wire protocol on an example message with the
# wire tool: a request text becomes the frame a plug-in sends, and the frame reads back as the text.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
{ cmake --preset native && cmake --build --preset native -j "$(nproc)" --target wire-tool; } >build-native.log 2>&1 \
    || { tail -n 60 build-native.log; exit 1; }
rm -f build-native.log

wire="${HY_WIRE:-build/native/bin/halcyra-wire}"
keyfile="$(mktemp)"
trap 'rm -f "$keyfile"' EXIT
# An example key, as a runtime publishes it: 72 bytes in hexadecimal.
for i in $(seq 0 71); do printf '%02x ' $(( (i * 37 + 11) % 256 )); done >"$keyfile"

text='451 AnsweredCall [string:a1] [string:p7] [string:XID:3f09c2a7be41d5]'
echo "message text:   $text"
frame="$("$wire" encode --side plugin --key-file "$keyfile" --text "$text")"
echo "frame (hex):    $frame"
echo -n "read back:      "
"$wire" decode --side plugin --key-file "$keyfile" --frame "$frame"
