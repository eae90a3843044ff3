// OpenVPN control packets on the wire: reading and writing every control
// opcode, and the three ways a control datagram is protected (plain,
// tls-auth, tls-crypt) with the keys taken from the profile's static key.
//
// The protection state (session id, wrapper packet id and time, keys) lives
// in the `ControlChannel` (channel.hpp); wrapping and unwrapping read and
// advance it. Data packets (opcodes 6 and 9) are only told apart here.
//
// Wrapping and unwrapping return `ControlResult<T>`, a `std::expected` over a
// `ControlError` kind, and reading a bare packet `std::optional`; nothing
// here builds an `Error` chain. An inbound refusal is a datagram the channel
// drops and counts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "crypto/cipher.hpp"
#include "crypto/hmac.hpp"
#include "openvpn/config.hpp"
#include "openvpn/crypto.hpp"

namespace tarnlink::openvpn {

// Opcodes of the OpenVPN protocol that the client meets.
inline constexpr std::uint8_t kControlSoftResetV1 = 3;
inline constexpr std::uint8_t kControlV1 = 4;
inline constexpr std::uint8_t kAckV1 = 5;
inline constexpr std::uint8_t kDataV1 = 6;
inline constexpr std::uint8_t kControlHardResetClientV2 = 7;
inline constexpr std::uint8_t kControlHardResetServerV2 = 8;
inline constexpr std::uint8_t kDataV2 = 9;

// A data channel packet (P_DATA_V1 or V2), by its opcode.
inline bool is_data_opcode(Bytes d) { return !d.empty() && ((d[0] >> 3) == kDataV1 || (d[0] >> 3) == kDataV2); }

// One control packet before wrapping.
struct ControlPacket {
  std::uint8_t opcode = 0;  // 5 bits
  std::uint8_t key_id = 0;  // 3 bits
  SessionId session_id{};
  std::vector<std::uint32_t> acks;
  // Present exactly when `acks` is non-empty.
  std::optional<SessionId> remote_session_id;
  // Absent only in P_ACK_V1.
  std::optional<std::uint32_t> packet_id;
  std::vector<std::uint8_t> payload;

  bool operator==(const ControlPacket&) const = default;
};

// Why a control datagram was refused or could not be built.
class ControlError {
 public:
  enum class Kind { Malformed, Authentication, UnknownSession, Crypto, Replay };

  static ControlError malformed() { return ControlError(Kind::Malformed, {}); }
  static ControlError authentication() { return ControlError(Kind::Authentication, {}); }
  static ControlError unknown_session() { return ControlError(Kind::UnknownSession, {}); }
  // An authentic datagram seen before, or older than the server session
  // has already shown.
  static ControlError replay() { return ControlError(Kind::Replay, {}); }
  // A failure of the cipher, with the cipher's own text.
  static ControlError crypto(std::string text) { return ControlError(Kind::Crypto, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string_view text() const;
  bool operator==(const ControlError&) const = default;

 private:
  ControlError(Kind kind, std::string crypto_text) : kind_(kind), crypto_text_(std::move(crypto_text)) {}
  Kind kind_;
  std::string crypto_text_;
};

template <typename T>
using ControlResult = std::expected<T, ControlError>;

// How a channel protects its datagrams; fixed when the channel is made. The
// keys live only inside the keyed HMAC and cipher contexts.
struct WrapMode {
  struct Plain {};
  struct TlsAuth {
    crypto::Hmac out_hmac;
    crypto::Hmac in_hmac;
    Digest digest = Digest::Sha1;
  };
  // AES-256-CTR and HMAC-SHA256, 32-byte keys.
  struct TlsCrypt {
    crypto::AesCipher out_cipher;
    crypto::AesCipher in_cipher;
    crypto::Hmac out_hmac;
    crypto::Hmac in_hmac;
  };
  std::variant<Plain, TlsAuth, TlsCrypt> mode;
};

// The protection of a channel from the profile's tls-auth or tls-crypt key
// (none: plain) and digest (none: SHA1). A tls-crypt key without key
// direction is Malformed; a cipher or HMAC the library cannot key is Crypto.
ControlResult<WrapMode> make_wrap_mode(const std::optional<std::pair<TlsWrap, StaticKey>>& key,
                                       std::optional<Digest> digest);

// Reads a plain control packet; nothing on any malformation.
std::optional<ControlPacket> parse_control_packet(Bytes data);
// The body of a packet: ACK count to the end.
std::vector<std::uint8_t> serialize_control_packet(const ControlPacket& packet);

class ControlChannel;

// One datagram carrying `packet` under the channel's protection. Advances
// the channel's wrapper packet id in tls-auth and tls-crypt modes.
ControlResult<std::vector<std::uint8_t>> wrap_control_packet(ControlChannel& channel, const ControlPacket& packet);
// The packet in a received datagram. Its ACKs are applied to the channel's
// send queue. In tls-auth and tls-crypt modes an authentic datagram is
// first checked against the server session's replay state (channel.hpp):
// a replayed or too old one is refused as Replay before anything reads
// it. A refused datagram is counted in the channel's `rejected` counters
// and leaves everything else as it was.
ControlResult<ControlPacket> unwrap_control_datagram(ControlChannel& channel, Bytes datagram);

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::ControlError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::ControlError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
