// The four WireGuard message types on the wire, read and written through
// the bounds-checked byte reader and writer. All integers are
// little-endian. A parse succeeds only on a datagram of the exact size of
// its type (transport data: at least header and tag), and yields views into
// the datagram.
//
// Parsing answers `bool`; nothing here builds an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace tarnlink::wg::msg {

inline constexpr std::uint32_t kInitiation = 1;
inline constexpr std::uint32_t kResponse = 2;
inline constexpr std::uint32_t kCookieReply = 3;
inline constexpr std::uint32_t kData = 4;

inline constexpr std::size_t kKey = 32;
inline constexpr std::size_t kTag = 16;
inline constexpr std::size_t kMac = 16;
inline constexpr std::size_t kTimestamp = 12;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeader = 16;
inline constexpr std::size_t kDataMinSize = kDataHeader + kTag;

// Handshake initiation: type, sender, ephemeral, static (32+16),
// timestamp (12+16), mac1, mac2.
struct Initiation {
  std::uint32_t sender = 0;
  Bytes ephemeral, sealed_static, sealed_timestamp, mac1, mac2;
  Bytes before_mac1;  // what mac1 covers
};

// Handshake response: type, sender, receiver, ephemeral, empty (0+16),
// mac1, mac2.
struct Response {
  std::uint32_t sender = 0, receiver = 0;
  Bytes ephemeral, sealed_empty, mac1, mac2;
  Bytes before_mac1;
};

// Cookie reply: type, receiver, nonce (24), cookie (16+16).
struct CookieReply {
  std::uint32_t receiver = 0;
  Bytes nonce, sealed_cookie;
};

// Transport data: type, receiver, counter, sealed payload (padded + 16).
struct Data {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  Bytes sealed;
};

// The message type of a datagram, if it holds at least four bytes.
inline std::optional<std::uint32_t> message_type(Bytes datagram) {
  std::uint32_t type;
  ByteReader r(datagram);
  if (!r.u32le(type)) return std::nullopt;
  return type;
}

inline bool parse(Bytes datagram, Initiation& m) {
  ByteReader r(datagram);
  std::uint32_t type;
  if (datagram.size() != kInitiationSize || !r.u32le(type) || type != kInitiation) return false;
  m.before_mac1 = datagram.first(kInitiationSize - 2 * kMac);
  return r.u32le(m.sender) && r.bytes(kKey, m.ephemeral) && r.bytes(kKey + kTag, m.sealed_static) &&
         r.bytes(kTimestamp + kTag, m.sealed_timestamp) && r.bytes(kMac, m.mac1) && r.bytes(kMac, m.mac2) && r.empty();
}

inline bool parse(Bytes datagram, Response& m) {
  ByteReader r(datagram);
  std::uint32_t type;
  if (datagram.size() != kResponseSize || !r.u32le(type) || type != kResponse) return false;
  m.before_mac1 = datagram.first(kResponseSize - 2 * kMac);
  return r.u32le(m.sender) && r.u32le(m.receiver) && r.bytes(kKey, m.ephemeral) && r.bytes(kTag, m.sealed_empty) &&
         r.bytes(kMac, m.mac1) && r.bytes(kMac, m.mac2) && r.empty();
}

inline bool parse(Bytes datagram, CookieReply& m) {
  ByteReader r(datagram);
  std::uint32_t type;
  if (datagram.size() != kCookieReplySize || !r.u32le(type) || type != kCookieReply) return false;
  return r.u32le(m.receiver) && r.bytes(24, m.nonce) && r.bytes(kMac + kTag, m.sealed_cookie) && r.empty();
}

inline bool parse(Bytes datagram, Data& m) {
  ByteReader r(datagram);
  std::uint32_t type;
  if (datagram.size() < kDataMinSize || !r.u32le(type) || type != kData) return false;
  return r.u32le(m.receiver) && r.u64le(m.counter) && r.bytes(r.remaining(), m.sealed);
}

}  // namespace tarnlink::wg::msg
