#!/usr/bin/env bash
# Sets the machine up, builds, and runs tarnlink-cli with the words given.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release >/dev/null
exec "$root/build/cli/tarnlink-cli" "$@"
