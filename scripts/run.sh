#!/usr/bin/env bash
# Sets the machine up, builds, and runs tarnlink-cli with the words given.
# Without words it runs the demo: a local WireGuard server in a network
# namespace and tarnlink-cli connected to it (scripts/demo.sh).
# The first build takes a few minutes; its progress goes to standard error.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "run: checking the build and test packages" >&2
"$root/scripts/setup.sh"
echo "run: building tarnlink-cli (the first build takes a few minutes)" >&2
"$root/scripts/build.sh" release --target tarnlink-cli >&2
if [ "$#" -eq 0 ]; then
  exec "$root/scripts/demo.sh"
fi
exec "$root/build/cli/tarnlink-cli" "$@"
