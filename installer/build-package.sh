#!/usr/bin/env bash
# Builds the plug-in's MSI package from the WiX source beside this script.
#   build-package.sh VERSION BIN_FOLDER OUTPUT.msi
# The files are stripped of their debugging information, wixl makes the package, and msibuild then adds the
# rows wixl has no element for: RemoveFile rows (run-time-files.idt: the files the plug-in and the runtime
# write at run time, removed on uninstall) and the access rights of "Common" (MsiLockPermissionsEx.idt).
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: build-package.sh VERSION BIN_FOLDER OUTPUT.msi" >&2
    exit 2
fi

version="$1" bin="$2" output="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The installed files without their debugging information (the build's own copies keep it).
mkdir "$work/files"
for file in npHalcyraVideoCalling.dll HalcyraVideoCallingProxy.exe HalcyraVideoCalling.exe HalcyraVideoCallingBridge.exe; do
    i686-w64-mingw32-strip --strip-debug -o "$work/files/$file" "$bin/$file"
done
# The native messaging host's manifests, as the extension's source holds them.
cp "$here/../extension/native-host/com.halcyra.videocalling.json" \
    "$here/../extension/native-host/com.halcyra.videocalling.firefox.json" "$work/files/"

# wixl takes file sources relative to the folder it runs in.
(cd "$work/files" && wixl --arch x86 -D "Version=$version" -D "BinDir=." -o "$work/package.msi" \
    "$here/HalcyraVideoCallingPlugin.wxs")

# msibuild replaces a table it imports: the table wixl wrote (the folder removals) plus the extra rows.
(cd "$work" && msiinfo export package.msi RemoveFile > RemoveFile.idt)
tail -n +4 "$here/run-time-files.idt" >> "$work/RemoveFile.idt"
(cd "$work" && msibuild package.msi -i RemoveFile.idt)

# "Common" must be writable by the user the runtime runs as (it writes its port file there): wixl has no
# Permission element, so the folder's access rights come as an SDDL row (MsiLockPermissionsEx.idt: full
# control for SYSTEM and Administrators, modify for Users).
msibuild "$work/package.msi" -i "$here/MsiLockPermissionsEx.idt"

mkdir -p "$(dirname "$output")"
mv "$work/package.msi" "$output"
