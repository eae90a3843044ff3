#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's own wine prefix
# (ctest's emulator for the cross-built tests).
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec wine "$@"
