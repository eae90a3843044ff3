#!/usr/bin/env bash
# Sets the machine up, builds, and runs tarnlink-cli with the words given.
# Without words it runs the demo: a local WireGuard server in a network
# namespace and tarnlink-cli connected to it (scripts/demo.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release >/dev/null
if [ "$#" -eq 0 ]; then
  exec "$root/scripts/demo.sh"
fi
exec "$root/build/cli/tarnlink-cli" "$@"
