#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [release|sanitize|tsan] [cmake --build options, e.g. --target NAME]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) dir="$root/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNLINK_SANITIZE=OFF) ;;
  sanitize) dir="$root/build-asan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNLINK_SANITIZE=ON -DTARNLINK_BUILD_BENCH=OFF) ;;
  tsan) dir="$root/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DTARNLINK_TSAN=ON -DTARNLINK_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [release|sanitize|tsan] [cmake --build options]" >&2; exit 2 ;;
esac
# ccache, where installed, makes rebuilds of unchanged sources cheap, with
# paths taken relative to the clone so that another clone finds its entries.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "$@"
