#!/usr/bin/env bash
# Builds the plug-in's MSI package, HalcyraVideoCallingPlugin-<version>.msi, from the 32-bit Windows build
# (installer/: the WiX source, built with wixl). Works on a fresh machine: it installs what it needs first.
#
#   bash scripts/package.sh            prints the package's path at the end
#
# The installer test (tests/installer/, installer_tests in the Windows build) installs, uses, upgrades and
# uninstalls it under Wine's msiexec.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build="${HY_PACKAGE_BUILD:-build/windows}"
log="build/package.build.log"
mkdir -p build
echo "=== building the Windows build and the package (log: $log)"
{ cmake --preset windows -B "$build" && cmake --build "$build" -j "$(nproc)" --target hy_package; } \
    >"$log" 2>&1 || { tail -n 60 "$log"; exit 1; }
ls "$build"/packages/HalcyraVideoCallingPlugin-*.msi
