// The Noise_IKpsk2 handshake of WireGuard: building and consuming
// initiation and response messages (everything before mac1), and deriving
// the transport keys. Stateless functions over the structs below; the
// session in engine.hpp owns the state, timers and MACs.
#pragma once

#include <array>
#include <cstdint>

#include "wgengine/crypto.hpp"
#include "wgengine/error.hpp"

namespace tarnlink::wg {

inline constexpr std::size_t kTimestampSize = 12;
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
  Error init(const Key& priv, const Key& peer_pub, const Key* preshared);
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
    wipe(send);
    wipe(recv);
  }
};

// Initiator: fills msg[0, mac1) of a 148-byte initiation.
Error create_initiation(const Identity& id, std::uint32_t sender_index, const Timestamp& ts, std::uint8_t* msg,
                        NoiseState& st);
// Responder: checks msg[0, mac1) of an initiation (mac1 already verified).
Error consume_initiation(const Identity& id, const std::uint8_t* msg, NoiseState& st);
// Responder: fills msg[0, mac1) of a 92-byte response and derives keys.
Error create_response(const Identity& id, NoiseState& st, std::uint32_t sender_index, std::uint8_t* msg,
                      TransportKeys& keys);
// Initiator: checks a response against the state of its initiation and
// derives keys. `st` is left untouched when the response is rejected.
Error consume_response(const Identity& id, const NoiseState& st, const std::uint8_t* msg, TransportKeys& keys);

}  // namespace tarnlink::wg
