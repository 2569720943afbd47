#!/usr/bin/env bash
# Runs one 32-bit Windows program under Wine, as CTest's cross-compiling emulator.
# Uses a private 32-bit prefix (created on first use) and a display (Xvfb, started once and shared),
# and turns the crash debugger off so that a crash fails at once instead of waiting.
#   wine-run.sh PROGRAM [ARGUMENTS...]
#   wine-run.sh --prepare    makes the prefix (or HY_WINE_INSTANCE's) and the display ready, runs nothing:
#                            a test whose program must answer in time does this before it starts the clock
set -euo pipefail
prepare_only=0
if [ "${1:-}" = "--prepare" ]; then
    prepare_only=1
    shift
fi

# HY_WINE_INSTANCE names a prefix of its own, cloned from the first one: programs run in separate instances
# see neither each other's registry nor each other's named objects (the runtime's shared-memory section), so
# CTest may run them at the same time.
state="${HY_WINE_STATE:-${TMPDIR:-/tmp}/halcyra-wine-$(id -u)}"
mkdir -p "$state"
export WINEARCH=win32
base="$state/prefix"
export WINEPREFIX="$base"
if [ -n "${HY_WINE_INSTANCE:-}" ]; then
    export WINEPREFIX="$state/instances/$HY_WINE_INSTANCE"
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"

(
    flock 9
    if [ ! -f "$base/.ready" ]; then
        echo "wine: creating a 32-bit prefix in $base (first use only; takes about 20 s)" >&2
        rm -rf "$base"
        WINEPREFIX="$base" wineboot -i >/dev/null 2>&1 || true
        WINEPREFIX="$base" wineserver -w || true
        touch "$base/.ready"
    fi
    if [ "$WINEPREFIX" != "$base" ] && [ ! -f "$WINEPREFIX/.ready" ]; then
        # The system folder is most of a prefix (about 530 of its 590 MB) and nothing here writes to the files
        # wineboot put there: an instance shares them with the base through hard links and copies the rest.
        # A copy that is cut short is never taken for a whole one: its .ready is made last.
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX/drive_c/windows"
        tar -C "$base" --exclude=./drive_c/windows/system32 --exclude=./.ready -cf - . | tar -C "$WINEPREFIX" -xf -
        cp -al "$base/drive_c/windows/system32" "$WINEPREFIX/drive_c/windows/"
        touch "$WINEPREFIX/.ready"
    fi
    if [ -z "${DISPLAY:-}" ]; then
        shown="$(cat "$state/display" 2>/dev/null || true)"
        if [ -z "$shown" ] || [ ! -S "/tmp/.X11-unix/X${shown#:}" ] \
            || ! kill -0 "$(cat "$state/xvfb.pid" 2>/dev/null)" 2>/dev/null; then
            for n in $(seq 91 140); do
                # A display whose server has gone (killed, say) leaves its lock and socket behind: free again.
                holder="$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null || true)"
                if [ -n "$holder" ] && [ ! -d "/proc/$holder" ]; then
                    rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n" 2>/dev/null || true
                fi
                if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
                    setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 9>&- &
                    echo $! >"$state/xvfb.pid"
                    echo ":$n" >"$state/display"
                    sleep 1
                    break
                fi
            done
        fi
    fi
) 9>"$state/lock"
[ "$prepare_only" = 0 ] || exit 0

if [ -z "${DISPLAY:-}" ] && [ -f "$state/display" ]; then
    export DISPLAY="$(cat "$state/display")"
fi

if [ -n "${HY_WINE_INSTANCE:-}" ]; then
    # The instance belongs to this one program: whatever it left running there (a runtime it started, a COM
    # server that COM started for it) ends with it, so nothing holds CTest's output pipe open afterwards.
    # A program that uses the build's plug-in folder starts with no port file and leaves none: one left by a
    # runtime that ended with its instance names a process id that the next instance may give to another process.
    [ -z "${HY_BUILD_PORT_FILE:-}" ] || rm -f "$HY_BUILD_PORT_FILE"
    status=0
    wine "$@" || status=$?
    wineserver -k >/dev/null 2>&1 || true
    [ -z "${HY_BUILD_PORT_FILE:-}" ] || rm -f "$HY_BUILD_PORT_FILE"
    exit "$status"
fi
exec wine "$@"
