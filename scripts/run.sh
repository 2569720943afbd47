#!/usr/bin/env bash
# The main job: the page demo. A host program plays the browser for the plug-in: a page script (in a
# real JavaScript engine) sets the plug-in up, logs in, makes a call, hangs up and shuts the runtime
# down, against the reference runtime that the plug-in starts itself. Prints the page's view as a
# timed transcript and where the plug-in's log file went.
#
#   bash scripts/run.sh              native build
#   bash scripts/run.sh --windows    the 32-bit Windows build, under Wine
#
# Further options go to the demo (--url URL, --page FILE, --no-log, --help).
set -euo pipefail
exec bash "$(dirname "$0")/demo.sh" "$@"
