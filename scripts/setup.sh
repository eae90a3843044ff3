#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
# Idempotent: packages already present are skipped without touching apt.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev
  # libcurl.so.4, loaded by the program at run time rather than linked
  libcurl4
  # test peers and network tooling for the interop tests
  iproute2 iputils-ping wireguard-go wireguard-tools openvpn iperf3 python3 openssl
  # the fuzz build (scripts/fuzz.sh): clang 16 with its sanitizer and
  # libFuzzer runtimes, and llvm-symbolizer for readable crash reports
  clang-16 libclang-rt-16-dev llvm-16
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" |
    { grep --line-buffered -E '^(Get|Setting up)' | sed -u 's/^/setup: /' >&2 || true; }
  echo "setup: done" >&2
fi
