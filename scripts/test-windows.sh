#!/usr/bin/env bash
# Runs the cross-built tests (scripts/build-windows.sh) under wine64 through
# ctest. Tests that need Linux network namespaces, a TUN device or a real
# driver carry the label "linux" and are left out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows"
cache=${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}
export WINEPREFIX="$cache/wine"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The prefix is made once (about ten seconds).
if [ ! -f "$WINEPREFIX/.tarnlink-ready" ]; then
  echo "test-windows: creating the wine prefix $WINEPREFIX" >&2
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
  touch "$WINEPREFIX/.tarnlink-ready"
fi

# One wine server for the whole run, ended when the run ends. Wine's
# background services keep the output pipe of the first program they see
# open, so a first program runs with its output sent away before ctest
# starts.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wine "$dir/cli/tarnlink-cli.exe" >/dev/null 2>&1 </dev/null || true

cd "$dir"
ctest --output-on-failure -LE linux -j "$(nproc)" --timeout 300 "$@"
