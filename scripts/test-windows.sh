#!/usr/bin/env bash
# Runs the cross-built tests (scripts/build-windows.sh) under wine64 through
# ctest. Tests that need Linux network namespaces, a TUN device or a real
# driver carry the label "linux" and are left out.
#
# Every run has a wine prefix (and so a wine server) of its own, copied from
# a template made once: runs side by side neither share state nor end each
# other's programs. Some tests change the prefix (stand-ins in its system
# folder); the copy is deleted at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows"
cache=${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The template is made once (about ten seconds), under a lock so that two
# first runs do not build it into each other.
template="$cache/wine-template"
mkdir -p "$cache"
(
  flock 9
  if [ ! -f "$template/.tarnlink-ready" ]; then
    echo "test-windows: creating the wine prefix template $template" >&2
    rm -rf "$template"
    mkdir -p "$template"
    WINEPREFIX="$template" wineboot --init >/dev/null 2>&1
    WINEPREFIX="$template" wineserver -w
    touch "$template/.tarnlink-ready"
  fi
) 9>"$cache/wine-template.lock"

run_prefix=$(mktemp -d "${TMPDIR:-/tmp}/tarnlink-wine.XXXXXX")
cleanup() {
  WINEPREFIX="$run_prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$run_prefix"
}
trap cleanup EXIT
cp -a "$template/." "$run_prefix/"
export WINEPREFIX="$run_prefix"

# One wine server for the whole run, ended when the run ends. Wine's
# background services keep the output pipe of the first program they see
# open, so a first program runs with its output sent away before ctest
# starts.
wineserver -p
wine "$dir/cli/tarnlink-cli.exe" >/dev/null 2>&1 </dev/null || true

cd "$dir"
ctest --output-on-failure -LE linux -j "$(nproc)" --timeout 300 "$@"
