#!/usr/bin/env bash
# Installs every system package that the native and the Windows builds and their tests need.
# Idempotent and quiet: packages already present are skipped, so re-running costs a few seconds.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git clang-format
    juce-modules-source
    libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libjpeg-dev libpng-dev zlib1g-dev
    googletest libgtest-dev libbenchmark-dev libssl-dev
    clang-14 libclang-rt-14-dev
    duktape-dev
    g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 mingw-w64-tools libz-mingw-w64-dev libwine-dev
    wine wine32:i386 xvfb xauth libgl1:i386 libgl1-mesa-dri:i386 libglx-mesa0:i386
    # Wine's bcrypt.dll takes AES from 32-bit GnuTLS (the message protection under Wine); only recommended by wine32
    libgnutls30:i386
    wixl msitools
    chromium
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo_cmd[@]}" dpkg --add-architecture i386
    need_update=1
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node and npm for the current-browser tests: the distribution's, unless a Node with its npm is there already.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    echo "setup: installing nodejs and npm"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# playwright-core, pinned by tests/current-browser/package-lock.json; the library only (it drives Debian's
# chromium and downloads no browser). Installed again only when the lock file changed.
browser_tests="$(dirname "$0")/../tests/current-browser"
if ! cmp -s "$browser_tests/package-lock.json" "$browser_tests/node_modules/.installed-lock.json"; then
    echo "setup: npm ci in tests/current-browser (playwright-core)"
    (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
        cp package-lock.json node_modules/.installed-lock.json)
fi
