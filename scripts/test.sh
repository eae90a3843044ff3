#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: once in the release build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, and the portable
# ones cross-built for Windows under wine64.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
"$root/scripts/build.sh" release
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)
"$root/scripts/build.sh" sanitize
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900)
# The Windows cross-build: tarnlink-cli.exe and the portable tests, run
# under wine64.
"$root/scripts/build-windows.sh"
"$root/scripts/test-windows.sh"
