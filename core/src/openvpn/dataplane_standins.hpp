// Temporary: the OpenVPN crypto types that the data channel uses, until
// their own header lands. The profile enumerations come from config.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "openvpn/config.hpp"

namespace tarnlink::openvpn {

// A fixed 256-byte block, zero-filled by its default member initializer until key material is
// copied in.
struct KeyBlock {
  std::array<std::uint8_t, 256> bytes{};
};

// One struct for every kind of failure: only the fields that the kind uses mean anything, and the
// rest keep their defaults, with Malformed as the default kind.
struct CryptoError {
  enum class Kind : std::uint8_t { KeyLength, BufferTooSmall, Authentication, Malformed };
  Kind kind = Kind::Malformed;
  std::string_view algorithm;
  std::size_t length = 0;
  std::size_t need = 0;
  std::size_t have = 0;

  static CryptoError buffer_too_small(std::size_t need, std::size_t have) {
    // Aggregate order is kind, algorithm, length, need, have, so algorithm stays empty and length
    // stays 0.
    return {Kind::BufferTooSmall, {}, 0, need, have};
  }
  static CryptoError authentication() { return {Kind::Authentication}; }
  static CryptoError malformed() { return {Kind::Malformed}; }
  bool operator==(const CryptoError&) const = default;
};

inline void append_debug(std::string& out, const CryptoError& e) {
  // A kind outside the four cases appends nothing.
  switch (e.kind) {
    case CryptoError::Kind::KeyLength:
      // The doubled braces are fmt escapes for literal braces, giving text such as KeyLength {
      // algorithm: "x", length: 16 }.
      out += fmt::format("KeyLength {{ algorithm: \"{}\", length: {} }}", e.algorithm, e.length);
      return;
    case CryptoError::Kind::BufferTooSmall:
      out += fmt::format("BufferTooSmall {{ need: {}, have: {} }}", e.need, e.have);
      return;
    case CryptoError::Kind::Authentication: out += "Authentication"; return;
    case CryptoError::Kind::Malformed: out += "Malformed"; return;
  }
}

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::CryptoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::CryptoError& e, Ctx& ctx) const {
    using K = tarnlink::openvpn::CryptoError::Kind;
    switch (e.kind) {
      case K::KeyLength: return fmt::format_to(ctx.out(), "bad key length for {}: {}", e.algorithm, e.length);
      case K::BufferTooSmall: return fmt::format_to(ctx.out(), "output buffer too small: need {}, have {}", e.need, e.have);
      case K::Authentication: return fmt::format_to(ctx.out(), "packet failed authentication");
      // Malformed leaves the switch, so the final return also covers any value outside the
      // enumeration.
      case K::Malformed: break;
    }
    return fmt::format_to(ctx.out(), "malformed packet");
  }
};
