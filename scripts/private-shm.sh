#!/usr/bin/env bash
# Runs a command with a private /dev/shm where the system allows it (as root, as CI runs): a plug-in host
# started inside finds only the runtimes started inside, through the shared-memory section as well as the
# port file, and the runtime it starts is published to nobody else. Elsewhere the command runs as it is.
set -euo pipefail
if unshare -m true 2>/dev/null; then
    exec unshare -m bash -c 'mount -t tmpfs tmpfs /dev/shm && exec "$@"' private-shm "$@"
fi
exec "$@"
