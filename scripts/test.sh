#!/usr/bin/env bash
# Sets the machine up, builds, and runs every test: once in the release build,
# once under AddressSanitizer + UndefinedBehaviorSanitizer, and the portable
# ones cross-built for Windows under wine64; then the fuzz targets briefly
# over their seed corpora and the threaded tests under ThreadSanitizer.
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

# --- Fuzzing -----------------------------------------------------------------
# Every fuzz target for a fixed number of runs over its seed corpus; prints
# how long each took.
"$root/scripts/fuzz.sh" --ci

# --- ThreadSanitizer ---------------------------------------------------------
# The code that runs on several threads: the WireGuard engine the pump
# drives, the packet pump's scaffold, both pumps with their health and the
# helper loop.
"$root/scripts/build.sh" tsan --target test_wgengine test_device test_tunnel test_openvpn test_cli
(cd "$root/build-tsan" && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" &&
  ./tests/test_wgengine &&
  ctest --output-on-failure -j "$jobs" --timeout 900 -R '^(Pump|AllowedSources|OpenVpnPump|RuntimeHealth|HelperLoop|SessionMutex)')
