#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: once in the release build
# and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
"$root/scripts/build.sh" release
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 600)
"$root/scripts/build.sh" sanitize
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 900)
