// Error codes of the WireGuard engine and their log names. The engine is
// library-like and reports failures only through this enum.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnlink::wg {

enum class Error : std::uint8_t {
  None,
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

constexpr std::string_view error_name(Error e) {
  switch (e) {
    case Error::None:
      return "None";
    case Error::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case Error::IncorrectPacketLength:
      return "IncorrectPacketLength";
    case Error::WrongPacketType:
      return "WrongPacketType";
    case Error::UnexpectedPacket:
      return "UnexpectedPacket";
    case Error::WrongIndex:
      return "WrongIndex";
    case Error::WrongKey:
      return "WrongKey";
    case Error::InvalidTai64nTimestamp:
      return "InvalidTai64nTimestamp";
    case Error::InvalidMac:
      return "InvalidMac";
    case Error::InvalidAeadTag:
      return "InvalidAeadTag";
    case Error::InvalidCounter:
      return "InvalidCounter";
    case Error::DuplicateCounter:
      return "DuplicateCounter";
    case Error::InvalidPacket:
      return "InvalidPacket";
    case Error::InvalidPublicKey:
      return "InvalidPublicKey";
    case Error::NoCurrentSession:
      return "NoCurrentSession";
    case Error::KeypairExpired:
      return "KeypairExpired";
    case Error::ConnectionExpired:
      return "ConnectionExpired";
  }
  return "Unknown";
}

}  // namespace tarnlink::wg
