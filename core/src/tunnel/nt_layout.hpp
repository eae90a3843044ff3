// The WireGuardNT driver's binary configuration layout, as its library
// takes it in WireGuardSetConfiguration and gives it back from
// WireGuardGetConfiguration: one interface record, then for each peer a peer
// record directly followed by its allowed-IP records. Every record is
// 8-byte aligned; integers are little-endian; ports are in network order;
// address families are Windows' values.
//
// Layout constants; nothing here fails.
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

// The records, with their fields' offsets. Padding bytes are zero.
//
// WIREGUARD_INTERFACE, 80 bytes: 0 Flags (u32), 4 ListenPort (u16),
// 6 PrivateKey, 38 PublicKey, 72 PeersCount (u32).
inline constexpr size_t kInterfaceSize = 80;
inline constexpr size_t kInterfacePeersCountAt = 72;

// WIREGUARD_PEER, 136 bytes: 0 Flags (u32), 4 Reserved (u32), 8 PublicKey,
// 40 PresharedKey, 72 PersistentKeepalive (u16), 76 Endpoint
// (SOCKADDR_INET), 104 TxBytes (u64), 112 RxBytes (u64), 120 LastHandshake
// (u64: 100 ns intervals since 1601-01-01 UTC; 0 = never), 128
// AllowedIPsCount (u32).
inline constexpr size_t kPeerSize = 136;
inline constexpr size_t kPeerTxBytesAt = 104;  // RxBytes and LastHandshake follow

// SOCKADDR_INET, 28 bytes: a union of SOCKADDR_IN (family, port, 4-byte
// address, 8 zero bytes) and SOCKADDR_IN6 (family, port, flow info, 16-byte
// address, scope id).
inline constexpr size_t kSockaddrInetSize = 28;

// WIREGUARD_ALLOWED_IP, 24 bytes: 0 Address (IN_ADDR in the first 4 bytes,
// or IN6_ADDR), 16 AddressFamily (u16), 18 Cidr (u8).
inline constexpr size_t kAllowedIpSize = 24;

}  // namespace tarnlink::tunnel::ntabi
