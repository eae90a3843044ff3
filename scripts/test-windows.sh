#!/usr/bin/env bash
# Runs the cross-built tests (scripts/build-windows.sh) under wine64 through
# ctest. Tests that need Linux network namespaces, a TUN device or a real
# driver carry the label "linux" and are left out.
#
# Every run has a wine prefix (and so a wine server) of its own: runs side by
# side neither share state nor end each other's programs. It is a copy of a
# template made once per wine version, deleted at the end. The system
# libraries (most of its 700 MB) are hard links: they are only read, and
# what tests add there (stand-ins for system programs) are new files of the
# copy's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows"
cache=${TARNLINK_MINGW_CACHE:-$HOME/.cache/tarnlink-mingw}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# The template (about ten seconds to make), under a lock so that two first
# runs do not build it into each other. Windows get wine's null display
# driver: the tests need windows but no screen.
version=$(wine --version)
template="$cache/wine-template"
mkdir -p "$cache"
(
  flock 9
  if [ "$(cat "$template/.tarnlink-ready" 2>/dev/null || true)" != "$version" ]; then
    echo "test-windows: creating the wine prefix template $template" >&2
    rm -rf "$template"
    mkdir -p "$template"
    export WINEPREFIX="$template"
    "$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1
    "$root/scripts/wine-run.sh" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wineserver -w
    echo "$version" >"$template/.tarnlink-ready"
  fi
) 9>"$cache/wine-template.lock"

# In the cache folder, on the template's file system (for the hard links).
run_prefix=$(mktemp -d "$cache/wine-run.XXXXXX")
cleanup() {
  WINEPREFIX="$run_prefix" wineserver -k >/dev/null 2>&1 || true
  rm -rf "$run_prefix"
}
trap cleanup EXIT
(cd "$template" && tar --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/winsxs -cf - .) |
  (cd "$run_prefix" && tar -xf -)
for shared in drive_c/windows/system32 drive_c/windows/winsxs; do
  if [ -d "$template/$shared" ]; then cp -al "$template/$shared" "$run_prefix/$shared"; fi
done
export WINEPREFIX="$run_prefix"

# One wine server for the whole run, ended when the run ends. Wine's
# background services keep the output pipe of the first program they see
# open, so a first program runs with its output sent away before ctest
# starts.
wineserver -p
"$root/scripts/wine-run.sh" "$dir/cli/tarnlink-cli.exe" >/dev/null 2>&1 </dev/null || true

cd "$dir"
ctest --output-on-failure -LE linux -j "$(nproc)" --timeout 300 "$@"
