// The Noise_IKpsk2 handshake of WireGuard: building and consuming
// initiation and response messages (everything before mac1), and deriving
// the transport keys. Stateless functions over the structs below; the
// session in engine.hpp owns the state, timers and MACs.
//
// Steps return `std::optional<EngineError>`, empty on success; nothing here
// builds an `Error` chain.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/memory.hpp"
#include "wgengine/error.hpp"
#include "wgengine/messages.hpp"
#include "wgengine/noise.hpp"

namespace tarnlink::wg {

inline constexpr std::size_t kTimestampSize = msg::kTimestamp;
using Timestamp = std::array<std::uint8_t, kTimestampSize>;

// TAI64N label of a wall-clock time given in nanoseconds since 1970.
Timestamp tai64n(std::int64_t unix_nanos);

// Per-peer values that never change, computed once.
struct Identity {
  Key private_key{};
  Key public_key{};
  Key peer_public{};
  Key psk{};              // zeros when no preshared key is configured
  Key static_static{};    // DH(our static, peer static)
  Hash initiator_hash{};  // H after mixing the peer's static key
  Hash responder_hash{};  // H after mixing our static key
  Hash mac1_send_key{};   // HASH("mac1----" || peer public)
  Hash mac1_recv_key{};   // HASH("mac1----" || our public)
  Key cookie_key{};       // HASH("cookie--" || peer public)

  // Fails with InvalidPublicKey when the peer key is a low-order point.
  std::optional<EngineError> init(const Key& priv, const Key& peer_pub, const Key* preshared);
  ~Identity();
};

// Chaining key and hash after the first message, kept between the two
// handshake messages.
struct NoiseState {
  Hash chaining{};
  Hash hash{};
  Key ephemeral_private{};  // ours (initiator) or unused (responder)
  Key remote_ephemeral{};   // theirs (responder side)
  std::uint32_t remote_index = 0;
  Timestamp timestamp{};  // decrypted initiation timestamp (responder side)
  void clear();
  ~NoiseState() { clear(); }
};

struct TransportKeys {
  Key send{};
  Key recv{};
  ~TransportKeys() {
    crypto::secure_wipe(send);
    crypto::secure_wipe(recv);
  }
};

// Each returns the failure, or nothing on success.
// Initiator: writes the first 116 bytes (up to mac1) of an initiation.
std::optional<EngineError> create_initiation(const Identity& id, std::uint32_t sender_index, const Timestamp& ts,
                                             ByteWriter& out, NoiseState& st);
// Responder: checks an initiation (mac1 already verified).
std::optional<EngineError> consume_initiation(const Identity& id, const msg::Initiation& m, NoiseState& st);
// Responder: writes the first 60 bytes (up to mac1) of a response and
// derives the keys.
std::optional<EngineError> create_response(const Identity& id, NoiseState& st, std::uint32_t sender_index,
                                           ByteWriter& out, TransportKeys& keys);
// Initiator: checks a response against the state of its initiation and
// derives keys. `st` is left untouched when the response is rejected.
std::optional<EngineError> consume_response(const Identity& id, const NoiseState& st, const msg::Response& m,
                                            TransportKeys& keys);

}  // namespace tarnlink::wg
