#!/usr/bin/env bash
# The main job on one machine: a local WireGuard server (Debian's
# wireguard-go) in a network namespace of its own, and tarnlink-cli
# connecting to it from a second namespace over a veth pair, with pings
# through the tunnel both ways. Needs root. Everything it makes is removed
# on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cli="$root/build/cli/tarnlink-cli"
[ "$(id -u)" -eq 0 ] || { echo "demo: needs root (network namespaces and a TUN device)" >&2; exit 1; }

tag="tlkdemo$$"
ns_server="${tag}s"
ns_client="${tag}c"
work=$(mktemp -d /tmp/tarnlink-demo-XXXXXX)
server_pid=""
client_pid=""

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  ip netns del "$ns_client" 2>/dev/null || true
  ip netns del "$ns_server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

say "two network namespaces joined by a veth pair (10.240.0.1 <-> 10.240.0.2)"
ip netns add "$ns_server"
ip netns add "$ns_client"
ip link add "${tag}a" netns "$ns_server" type veth peer name "${tag}b" netns "$ns_client"
ip -n "$ns_server" addr add 10.240.0.1/24 dev "${tag}a"
ip -n "$ns_client" addr add 10.240.0.2/24 dev "${tag}b"
for ns in "$ns_server" "$ns_client"; do ip -n "$ns" link set lo up; done
ip -n "$ns_server" link set "${tag}a" up
ip -n "$ns_client" link set "${tag}b" up

say "a WireGuard server: wireguard-go on 10.240.0.1:51820, tunnel address 10.241.0.1"
server_key=$(wg genkey); server_pub=$(printf '%s' "$server_key" | wg pubkey)
client_key=$(wg genkey); client_pub=$(printf '%s' "$client_key" | wg pubkey)
printf '%s\n' "$server_key" > "$work/server.key"
ip netns exec "$ns_server" wireguard-go -f wgdemo > "$work/wireguard-go.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do ip -n "$ns_server" link show wgdemo >/dev/null 2>&1 && break; sleep 0.05; done
ip netns exec "$ns_server" wg set wgdemo listen-port 51820 private-key "$work/server.key" \
  peer "$client_pub" allowed-ips 10.241.0.2/32
ip -n "$ns_server" addr add 10.241.0.1/24 dev wgdemo
ip -n "$ns_server" link set wgdemo up

cat > "$work/client.conf" <<CONF
[Interface]
PrivateKey = $client_key
Address = 10.241.0.2/24

[Peer]
PublicKey = $server_pub
AllowedIPs = 10.241.0.0/24
Endpoint = 10.240.0.1:51820
PersistentKeepalive = 25
CONF

say "tarnlink-cli connect-file client.conf --no-routes (userspace WireGuard over a TUN device)"
ip netns exec "$ns_client" env TARNLINK_BACKEND=tarngine TMPDIR="$work" "$cli" connect-file "$work/client.conf" \
  --no-routes > "$work/client.out" 2>&1 &
client_pid=$!
for _ in $(seq 150); do grep -q '^connected' "$work/client.out" && break; sleep 0.1; done
cat "$work/client.out"
grep -q '^connected' "$work/client.out" || { echo "demo: the tunnel did not come up" >&2; exit 1; }

say "ping through the tunnel, client -> server (10.241.0.1)"
ip netns exec "$ns_client" ping -c 3 -i 0.2 -W 2 10.241.0.1
say "ping through the tunnel, server -> client (10.241.0.2)"
ip netns exec "$ns_server" ping -c 3 -i 0.2 -W 2 10.241.0.2
say "the server's view"
ip netns exec "$ns_server" wg show wgdemo

say "Ctrl-C to tarnlink-cli"
kill -INT "$client_pid"
wait "$client_pid" && echo "tarnlink-cli exited with code 0"
client_pid=""
tail -n 3 "$work/client.out"
say "done; namespaces and processes are removed"
