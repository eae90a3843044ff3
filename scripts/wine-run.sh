#!/usr/bin/env bash
# Runs a Windows program under wine64 in the project's own wine prefix
# (ctest's emulator for the cross-built tests).
#
# Without address randomisation: Debian's wine64 has no preloader, and its
# loader sits at 0x7d000000 with the process's brk heap placed anywhere in
# the gigabyte above it; about one start in two thousand the heap covers
# 0x7ffe0000, where every Windows process needs its shared user data, and
# wine ends at once ("failed to map the shared user data", exit 1, no
# output). The personality is inherited, so the programs a test starts
# start the same way. Where the personality cannot be set (a sandbox may
# refuse it), wine runs as it is.
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if setarch "$(uname -m)" --addr-no-randomize true 2>/dev/null; then
  exec setarch "$(uname -m)" --addr-no-randomize wine "$@"
fi
exec wine "$@"
