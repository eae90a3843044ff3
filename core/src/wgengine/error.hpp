// The WireGuard engine's failures: the typed cause at the bottom of the
// program's `Error` chains that the engine returns (`Error::typed`), so a
// caller can branch on it with `error.as<wg::EngineError>()`.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace tarnlink::wg {

enum class EngineError : std::uint8_t {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  WrongPacketType,
  UnexpectedPacket,        // e.g. a handshake response with no handshake in flight
  WrongIndex,              // receiver index matches no session or handshake of ours
  WrongKey,                // initiation carries a static key other than the peer's
  InvalidTai64nTimestamp,  // replayed or older handshake initiation
  InvalidMac,              // mac1 of a handshake message does not verify
  InvalidAeadTag,          // decryption failed
  InvalidCounter,          // counter beyond the reject limit or behind the window
  DuplicateCounter,        // replayed transport data
  InvalidPacket,           // decrypted payload is not a well-formed IP packet
  InvalidPublicKey,        // a Diffie-Hellman result was all zeros
  NoCurrentSession,        // no keypair at all to decrypt with
  KeypairExpired,          // the keypair is past its time or message limit
  ConnectionExpired,       // handshake attempts gave up; re-establish the session
};

// The value's name, e.g. "DuplicateCounter"; also its display text.
constexpr std::string_view error_name(EngineError e) {
  switch (e) {
    case EngineError::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case EngineError::IncorrectPacketLength:
      return "IncorrectPacketLength";
    case EngineError::WrongPacketType:
      return "WrongPacketType";
    case EngineError::UnexpectedPacket:
      return "UnexpectedPacket";
    case EngineError::WrongIndex:
      return "WrongIndex";
    case EngineError::WrongKey:
      return "WrongKey";
    case EngineError::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case EngineError::InvalidMac:
      return "InvalidMac";
    case EngineError::InvalidAeadTag:
      return "InvalidAeadTag";
    case EngineError::InvalidCounter:
      return "InvalidCounter";
    case EngineError::DuplicateCounter:
      return "DuplicateCounter";
    case EngineError::InvalidPacket:
      return "InvalidPacket";
    case EngineError::InvalidPublicKey:
      return "InvalidPublicKey";
    case EngineError::NoCurrentSession:
      return "NoCurrentSession";
    case EngineError::KeypairExpired:
      return "KeypairExpired";
    case EngineError::ConnectionExpired:
      return "ConnectionExpired";
  }
  return "Unknown";
}

}  // namespace tarnlink::wg

template <>
struct fmt::formatter<tarnlink::wg::EngineError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tarnlink::wg::EngineError e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnlink::wg::error_name(e), ctx);
  }
};
