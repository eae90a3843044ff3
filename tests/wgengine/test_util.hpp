// Helpers shared by the engine tests: hex decoding and IP packet builders.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hex.hpp"
#include "wgengine/engine.hpp"

namespace wgtest {

// Byte offsets of the message fields, as the tests tamper with them.
namespace wire {
namespace init {
inline constexpr std::size_t kSender = 4, kEphemeral = 8, kMac1 = 116, kMac2 = 132, kSize = 148;
}
namespace resp {
inline constexpr std::size_t kReceiver = 8, kEmpty = 44, kSize = 92;
}
namespace cookie {
inline constexpr std::size_t kReceiver = 4, kNonce = 8, kCookie = 32, kSize = 64;
}
namespace data {
inline constexpr std::size_t kReceiver = 4, kMinSize = 32;
}
}  // namespace wire

// An engine outcome flattened for comparisons: what to do, or the typed
// cause of the error.
enum class Kind { Done, Error, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };
struct Res {
  Kind kind = Kind::Done;
  std::span<std::uint8_t> data;
  tarnlink::wg::EngineError error{};
};

Res res(const tarnlink::wg::Outcome& o);

// Converts implicitly, so helpers taking a Res accept an engine outcome.
struct AnyRes : Res {
  AnyRes(const Res& r) : Res(r) {}
  AnyRes(const tarnlink::wg::Outcome& o) : Res(res(o)) {}
};

inline Res res(const tarnlink::wg::Outcome& o) {
  using tarnlink::wg::Action;
  if (!o) {
    const auto* e = o.error().as<tarnlink::wg::EngineError>();
    return {Kind::Error, {}, e ? *e : tarnlink::wg::EngineError{}};
  }
  switch (o->action) {
    case Action::Done:
      return {Kind::Done, o->data, {}};
    case Action::WriteToNetwork:
      return {Kind::WriteToNetwork, o->data, {}};
    case Action::WriteToTunnelV4:
      return {Kind::WriteToTunnelV4, o->data, {}};
    case Action::WriteToTunnelV6:
      return {Kind::WriteToTunnelV6, o->data, {}};
  }
  return {};
}

using cryptotest::hex;
using cryptotest::hex_array;

// An IPv4 packet of `total` bytes whose payload bytes are `fill`.
inline std::vector<std::uint8_t> ipv4(std::size_t total, std::uint8_t fill = 0xab) {
  std::vector<std::uint8_t> p(total, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[9] = 17;
  return p;
}

// An IPv6 packet of `total` bytes (40-byte header included).
inline std::vector<std::uint8_t> ipv6(std::size_t total, std::uint8_t fill = 0xcd) {
  std::vector<std::uint8_t> p(total, fill);
  p[0] = 0x60;
  p[1] = p[2] = p[3] = 0;
  const std::size_t payload = total - 40;
  p[4] = static_cast<std::uint8_t>(payload >> 8);
  p[5] = static_cast<std::uint8_t>(payload);
  p[6] = 17;
  return p;
}

}  // namespace wgtest
