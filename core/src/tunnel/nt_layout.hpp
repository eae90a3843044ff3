// The WireGuardNT driver's binary configuration layout, as its library
// takes it in WireGuardSetConfiguration and gives it back from
// WireGuardGetConfiguration: one interface record, then for each peer a peer
// record directly followed by its allowed-IP records. Every record is
// 8-byte aligned; integers are little-endian; ports are in network order;
// address families are Windows' values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnlink::tunnel::ntabi {

inline constexpr size_t kKeyLength = 32;
inline constexpr uint16_t kAfInet = 2;
inline constexpr uint16_t kAfInet6 = 23;

// WIREGUARD_INTERFACE_FLAG
inline constexpr uint32_t kInterfaceHasPublicKey = 1u << 0;
inline constexpr uint32_t kInterfaceHasPrivateKey = 1u << 1;
inline constexpr uint32_t kInterfaceHasListenPort = 1u << 2;
inline constexpr uint32_t kInterfaceReplacePeers = 1u << 3;

// WIREGUARD_PEER_FLAG
inline constexpr uint32_t kPeerHasPublicKey = 1u << 0;
inline constexpr uint32_t kPeerHasPresharedKey = 1u << 1;
inline constexpr uint32_t kPeerHasPersistentKeepalive = 1u << 2;
inline constexpr uint32_t kPeerHasEndpoint = 1u << 3;
inline constexpr uint32_t kPeerReplaceAllowedIps = 1u << 5;
inline constexpr uint32_t kPeerRemove = 1u << 6;
inline constexpr uint32_t kPeerUpdate = 1u << 7;

// WIREGUARD_ADAPTER_LOG_STATE and WIREGUARD_ADAPTER_STATE
inline constexpr int32_t kLogOnWithPrefix = 2;
inline constexpr int32_t kAdapterStateDown = 0;
inline constexpr int32_t kAdapterStateUp = 1;

// SOCKADDR_INET: a union of SOCKADDR_IN (family, port, 4-byte address,
// 8 zero bytes) and SOCKADDR_IN6 (family, port, flow info, 16-byte address,
// scope id). `data` starts with the IPv4 address or the IPv6 flow info.
struct alignas(4) SockaddrInet {
  uint16_t family;
  uint16_t port_be;
  uint8_t data[24];
};

struct alignas(8) AllowedIp {
  uint8_t address[16];  // IN_ADDR in the first 4 bytes, or IN6_ADDR
  uint16_t family;
  uint8_t cidr;
};

struct alignas(8) Peer {
  uint32_t flags;
  uint32_t reserved;
  uint8_t public_key[kKeyLength];
  uint8_t preshared_key[kKeyLength];
  uint16_t persistent_keepalive;
  SockaddrInet endpoint;
  uint64_t tx_bytes;
  uint64_t rx_bytes;
  uint64_t last_handshake;  // 100 ns intervals since 1601-01-01 UTC; 0 = never
  uint32_t allowed_ips_count;
};

struct alignas(8) Interface {
  uint32_t flags;
  uint16_t listen_port;
  uint8_t private_key[kKeyLength];
  uint8_t public_key[kKeyLength];
  uint32_t peers_count;
};

static_assert(sizeof(SockaddrInet) == 28 && alignof(SockaddrInet) == 4);
static_assert(offsetof(SockaddrInet, family) == 0 && offsetof(SockaddrInet, port_be) == 2 &&
              offsetof(SockaddrInet, data) == 4);

static_assert(sizeof(AllowedIp) == 24 && alignof(AllowedIp) == 8);
static_assert(offsetof(AllowedIp, address) == 0 && offsetof(AllowedIp, family) == 16 &&
              offsetof(AllowedIp, cidr) == 18);

static_assert(sizeof(Peer) == 136 && alignof(Peer) == 8);
static_assert(offsetof(Peer, flags) == 0 && offsetof(Peer, reserved) == 4 && offsetof(Peer, public_key) == 8 &&
              offsetof(Peer, preshared_key) == 40 && offsetof(Peer, persistent_keepalive) == 72 &&
              offsetof(Peer, endpoint) == 76 && offsetof(Peer, tx_bytes) == 104 && offsetof(Peer, rx_bytes) == 112 &&
              offsetof(Peer, last_handshake) == 120 && offsetof(Peer, allowed_ips_count) == 128);

static_assert(sizeof(Interface) == 80 && alignof(Interface) == 8);
static_assert(offsetof(Interface, flags) == 0 && offsetof(Interface, listen_port) == 4 &&
              offsetof(Interface, private_key) == 6 && offsetof(Interface, public_key) == 38 &&
              offsetof(Interface, peers_count) == 72);

}  // namespace tarnlink::tunnel::ntabi
