#!/usr/bin/env bash
# Builds the plug-in's MSI package from the WiX source beside this script.
#   build-package.sh VERSION BIN_FOLDER OUTPUT.msi
# The files are stripped of their debugging information, wixl makes the package, and msibuild then completes
# what wixl has no element or attribute for:
#   - the File table's Version and Language columns, from each program's own version record;
#   - binary registry values (wixl writes them as text);
#   - the MigrateFeatures bit of the upgrade row, so that an upgrade keeps the features that were installed;
#   - RemoveFile rows (run-time-files.idt: the files the plug-in and the runtime write at run time, removed
#     on uninstall);
#   - the access rights of "Common" (MsiLockPermissionsEx.idt).
# The column names and types of the tables added here are those of Windows Installer's own schema (the
# Windows Installer SDK's database table reference); tests/installer holds the package to it.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: build-package.sh VERSION BIN_FOLDER OUTPUT.msi" >&2
    exit 2
fi

version="$1" bin="$2" output="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The installed files without their debugging information (the build's own copies keep it), and the
# package's custom actions (installer/actions/), which the package carries in its Binary table.
programs=(npHalcyraVideoCalling.dll HalcyraVideoCallingProxy.exe HalcyraVideoCalling.exe HalcyraVideoCallingBridge.exe)
mkdir "$work/files"
for file in "${programs[@]}" HalcyraPackageActions.dll; do
    i686-w64-mingw32-strip --strip-debug -o "$work/files/$file" "$bin/$file"
done
# The native messaging host's manifests, as the extension's source holds them.
cp "$here/../extension/native-host/com.halcyra.videocalling.json" \
    "$here/../extension/native-host/com.halcyra.videocalling.firefox.json" "$work/files/"

# wixl takes file sources relative to the folder it runs in.
(cd "$work/files" && wixl --arch x86 -D "Version=$version" -D "BinDir=." -o "$work/package.msi" \
    "$here/HalcyraVideoCallingPlugin.wxs")

# "major.minor.build.revision" and the language id from a PE file's fixed version record (VS_FIXEDFILEINFO,
# found by its signature 0xFEEF04BD) and its "Translation" value; nothing for a file without a record.
version_record() {
    local file="$1" offset words language
    offset="$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe\x00\x00\x01\x00' "$file" | head -n 1 | cut -d: -f1)"
    [ -n "$offset" ] || return 0
    # dwFileVersionMS, dwFileVersionLS as 16-bit words: minor major revision build.
    read -r -a words <<<"$(od -An -t u2 -j $((offset + 8)) -N 8 "$file")"
    # The Translation value: its UTF-16 name, padding to a 32-bit boundary, then language and code page.
    offset="$(LC_ALL=C grep -obUaP 'T\x00r\x00a\x00n\x00s\x00l\x00a\x00t\x00i\x00o\x00n\x00\x00\x00' "$file" |
        head -n 1 | cut -d: -f1)"
    language=""
    if [ -n "$offset" ]; then
        offset=$(((offset + 24 + 3) / 4 * 4))
        language="$(od -An -t u2 -j "$offset" -N 2 "$file" | tr -d ' ')"
    fi
    printf '%s.%s.%s.%s\t%s\n' "${words[1]}" "${words[0]}" "${words[3]}" "${words[2]}" "$language"
}

# The File table's Version and Language: Windows Installer treats a file without a version as unversioned
# data (replaced by date on repair and upgrade, never by version).
(cd "$work" && msiinfo export package.msi File > File.idt)
for file in "${programs[@]}"; do
    record="$(version_record "$work/files/$file")"
    if [ -z "$record" ]; then
        echo "build-package.sh: no version record in $file" >&2
        exit 1
    fi
    printf '%s\t%s\n' "$file" "$record"
done > "$work/versions.txt"
# File rows: File, Component_, FileName ("short|long" or long), FileSize, Version, Language, Attributes, Sequence.
awk -F '\t' 'BEGIN { OFS = "\t" }
    NR == FNR { version[$1] = $2; language[$1] = $3; next }
    { sub (/\r$/, "") }
    FNR > 3 { name = $3; sub (/.*\|/, "", name)
              if (name in version) { $5 = version[name]; $6 = language[name] }
              else if (tolower (name) ~ /\.(exe|dll)$/) { print "no version for " name > "/dev/stderr"; exit 1 } }
    { print }' "$work/versions.txt" "$work/File.idt" > "$work/File.versioned.idt"
mv "$work/File.versioned.idt" "$work/File.idt"
(cd "$work" && msibuild package.msi -i File.idt)

# The upgrade row that finds earlier packages migrates their feature states (msidbUpgradeAttributesMigrateFeatures,
# 1) and includes its maximum (msidbUpgradeAttributesVersionMaxInclusive, 512: wixl drops IncludeMaximum).
(cd "$work" && msiinfo export package.msi Upgrade > Upgrade.idt)
awk -F '\t' 'BEGIN { OFS = "\t" } { sub (/\r$/, "") } NR > 3 && $7 == "OLDERVERSIONFOUND" { if ($5 % 2 == 0) $5 += 1; if (int ($5 / 512) % 2 == 0) $5 += 512 } { print }' \
    "$work/Upgrade.idt" > "$work/Upgrade.migrating.idt"
mv "$work/Upgrade.migrating.idt" "$work/Upgrade.idt"
(cd "$work" && msibuild package.msi -i Upgrade.idt)

# Binary registry values: wixl writes a binary value's hex without the "#x" that makes Windows Installer
# write REG_BINARY, and escapes a string that starts with "#" ("##x..."). The .wxs therefore gives binary
# values as "#x..." strings, and their escape is undone here.
(cd "$work" && msiinfo export package.msi Registry > Registry.idt)
awk -F '\t' 'BEGIN { OFS = "\t" } { sub (/\r$/, "") } NR > 3 && $5 ~ /^##x[0-9A-Fa-f]+$/ { $5 = substr ($5, 2) } { print }' \
    "$work/Registry.idt" > "$work/Registry.binary.idt"
mv "$work/Registry.binary.idt" "$work/Registry.idt"
(cd "$work" && msibuild package.msi -i Registry.idt)

# msibuild replaces a table it imports: the table wixl wrote (the folder removals) plus the extra rows.
(cd "$work" && msiinfo export package.msi RemoveFile > RemoveFile.idt)
tail -n +4 "$here/run-time-files.idt" >> "$work/RemoveFile.idt"
(cd "$work" && msibuild package.msi -i RemoveFile.idt)

# "Common" is where runtimes publish their port files: wixl has no Permission element, so its access rights
# come as an SDDL row (MsiLockPermissionsEx.idt): the rights of a shared data folder. Users may create files
# there and read every file; each file is modifiable only by its creator (CREATOR OWNER), the system and
# administrators.
msibuild "$work/package.msi" -i "$here/MsiLockPermissionsEx.idt"

mkdir -p "$(dirname "$output")"
mv "$work/package.msi" "$output"
