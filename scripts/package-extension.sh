#!/usr/bin/env bash
# Builds the extension's store archive: build/extension/HalcyraVideoCalling-extension-<version>.zip, the
# files of extension/ at the archive's top level, as the Chrome Web Store, Edge Add-ons and
# addons.mozilla.org take it. The manifest's "key" (which fixes the id of the unpacked extension) is left out
# of the archive: a store refuses it and signs the listing with a key of its own, whose id the host manifests
# list beside this one (docs/current-browsers.md).
set -euo pipefail
cd "$(dirname "$0")/.."

version="$(node -e 'process.stdout.write (require ("./extension/manifest.json").version)')"
out="build/extension"
archive="$out/HalcyraVideoCalling-extension-$version.zip"
mkdir -p "$out"
rm -f "$archive"

echo "[1/2] checking extension/manifest.json"
node -e '
const m = require ("./extension/manifest.json");
const fs = require ("fs");
const files = [m.background.service_worker, ...m.background.scripts, ...m.content_scripts.flatMap ((c) => c.js)];
for (const f of files)
    if (!fs.existsSync ("extension/" + f)) { console.error ("missing " + f); process.exit (1); }
if (m.manifest_version !== 3) { console.error ("not Manifest V3"); process.exit (1); }
'

echo "[2/2] writing $archive"
files=(manifest.json worker.js relay.js page-api.js)
(cd extension && python3 - "$PWD/../$archive" "${files[@]}" <<'PY'
import sys, zipfile
archive, names = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile (archive, "w", zipfile.ZIP_DEFLATED) as z:
    for name in names:
        # Fixed times and modes: the same sources give the same archive.
        info = zipfile.ZipInfo (name, date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        with open (name, "rb") as f:
            data = f.read ()
        if name == "manifest.json":
            import json
            manifest = json.loads (data)
            manifest.pop ("key", None)
            data = (json.dumps (manifest, indent=4) + "\n").encode ()
        z.writestr (info, data)
PY
)
echo "extension archive: $archive ($(stat -c %s "$archive") bytes)"
