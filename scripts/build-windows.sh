#!/usr/bin/env bash
# Cross-builds the Windows executable (build-windows/cli/tarnlink-cli.exe,
# statically linked) and the portable tests with mingw-w64. The libraries
# come from scripts/windows-deps.sh (built once, then cached).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-windows.sh"
prefix=$("$root/scripts/windows-deps.sh")
dir="$root/build-windows"
flags=(
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake"
  -DTARNLINK_MINGW_PREFIX="$prefix"
  -DCMAKE_PREFIX_PATH="$prefix"
  -DCMAKE_BUILD_TYPE=Release
  -DTARNLINK_BUILD_BENCH=OFF
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh"
)
# ccache, where installed, with paths taken relative to the clone so that
# another clone of the tree (CI's) finds the same entries.
if command -v ccache >/dev/null; then
  flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
fi
cmake -S "$root" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
