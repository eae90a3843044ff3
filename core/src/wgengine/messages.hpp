// Wire layout of the four WireGuard message types and little helpers to read
// and write their fields. All multi-byte integers are little-endian except
// the TAI64N timestamp, which is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnlink::wg::msg {

inline constexpr std::uint32_t kInitiation = 1;
inline constexpr std::uint32_t kResponse = 2;
inline constexpr std::uint32_t kCookieReply = 3;
inline constexpr std::uint32_t kData = 4;

// Handshake initiation: type, sender, ephemeral, static (32+16),
// timestamp (12+16), mac1, mac2.
namespace init {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kEphemeral = 8;
inline constexpr std::size_t kStatic = 40;
inline constexpr std::size_t kTimestamp = 88;
inline constexpr std::size_t kMac1 = 116;
inline constexpr std::size_t kMac2 = 132;
inline constexpr std::size_t kSize = 148;
}  // namespace init

// Handshake response: type, sender, receiver, ephemeral, empty (0+16),
// mac1, mac2.
namespace resp {
inline constexpr std::size_t kSender = 4;
inline constexpr std::size_t kReceiver = 8;
inline constexpr std::size_t kEphemeral = 12;
inline constexpr std::size_t kEmpty = 44;
inline constexpr std::size_t kMac1 = 60;
inline constexpr std::size_t kMac2 = 76;
inline constexpr std::size_t kSize = 92;
}  // namespace resp

// Cookie reply: type, receiver, nonce (24), encrypted cookie (16+16).
namespace cookie {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kNonce = 8;
inline constexpr std::size_t kCookie = 32;
inline constexpr std::size_t kSize = 64;
}  // namespace cookie

// Transport data: type, receiver, counter (8), encrypted payload + tag.
namespace data {
inline constexpr std::size_t kReceiver = 4;
inline constexpr std::size_t kCounter = 8;
inline constexpr std::size_t kHeader = 16;
inline constexpr std::size_t kMinSize = kHeader + 16;
}  // namespace data

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t{load32(p)} | std::uint64_t{load32(p + 4)} << 32;
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace tarnlink::wg::msg
