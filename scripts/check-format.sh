#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what the project's .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cpp' '*.h' | grep -v '^juce-build/')
if [ "${#bad[@]}" -gt 0 ]; then
    printf 'not formatted (run clang-format -i): %s\n' "${bad[@]}"
    exit 1
fi
echo "format: all files follow .clang-format"
