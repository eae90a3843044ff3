// The OpenVPN client's key derivation as plain functions: the TLS 1.0
// pseudo-random function and the key expansion of key method 2, the
// profile digests' names in the crypto module, and the error that the data
// channel reports when its cryptography refuses a packet. HMAC and AES
// themselves are the crypto module's keyed-once primitives (`crypto::Hmac`,
// `crypto::Aead`, `crypto::AesCipher`).
//
// Key derivation cannot fail; `CryptoError` is the typed reason a keyed
// primitive refused a packet, carried inside the data channel's `DataError`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/memory.hpp"
#include "openvpn/config.hpp"

namespace tarnlink::openvpn {

// 256 bytes of key expansion in four 64-byte slots: client-to-server
// cipher key, client-to-server HMAC key (its first 8 bytes also the
// outbound GCM implicit IV), then the same two for server-to-client. A user
// of a slot takes as many of its first bytes as it needs. Wiped when
// dropped.
struct KeyBlock {
  std::array<std::uint8_t, 256> bytes{};
  ~KeyBlock() { crypto::secure_wipe(bytes); }
};

struct CryptoError {
  enum class Kind : std::uint8_t { KeyLength, BufferTooSmall, Authentication, Malformed };
  Kind kind = Kind::Malformed;
  std::string_view algorithm;  // KeyLength: "AES-GCM", "AES-CTR" or "AES-CBC"
  std::size_t length = 0;      // KeyLength: the rejected key length
  std::size_t need = 0;        // BufferTooSmall
  std::size_t have = 0;        // BufferTooSmall

  static CryptoError key_length(std::string_view algorithm, std::size_t length) {
    return {Kind::KeyLength, algorithm, length, 0, 0};
  }
  static CryptoError buffer_too_small(std::size_t need, std::size_t have) {
    return {Kind::BufferTooSmall, {}, 0, need, have};
  }
  static CryptoError authentication() { return {Kind::Authentication}; }
  static CryptoError malformed() { return {Kind::Malformed}; }
  bool operator==(const CryptoError&) const = default;
};

// The debug form: `KeyLength { algorithm: "AES-GCM", length: 20 }`,
// `BufferTooSmall { need: 32, have: 31 }`, `Authentication`, `Malformed`.
void append_debug(std::string& out, const CryptoError& e);

using SessionId = std::array<std::uint8_t, 8>;

// Output length of the digest's HMAC, which is also its HMAC key length:
// 20, 28, 32, 48, 64.
std::size_t digest_size(Digest digest);
// The shared HMAC implementation's name for a profile digest.
crypto::HmacDigest hmac_digest(Digest digest);

// The TLS 1.0 PRF (RFC 2246 section 5) with the seed label || seed_a ||
// seed_b || client session id || server session id (the ids when given):
// P_MD5 over the first half of the secret XOR P_SHA-1 over the second,
// the halves sharing the middle byte of an odd-length secret. Returns
// exactly `length` bytes.
crypto::SecretBuffer tls1_prf(std::string_view label, Bytes secret, Bytes seed_a, Bytes seed_b,
                              const std::optional<SessionId>& client_session_id,
                              const std::optional<SessionId>& server_session_id, std::size_t length);

// Key method 2's key expansion: the master secret from the pre-master
// secret and the first randoms, then 256 bytes from the master secret, the
// second randoms and both session ids.
KeyBlock derive_key_block(std::span<const std::uint8_t, 48> pre_master,
                          std::span<const std::uint8_t, 32> client_random1,
                          std::span<const std::uint8_t, 32> client_random2,
                          std::span<const std::uint8_t, 32> server_random1,
                          std::span<const std::uint8_t, 32> server_random2, const SessionId& client_session_id,
                          const SessionId& server_session_id);

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::CryptoError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::CryptoError& e, Ctx& ctx) const {
    using K = tarnlink::openvpn::CryptoError::Kind;
    switch (e.kind) {
      case K::KeyLength:
        return fmt::format_to(ctx.out(), "bad key length for {}: {}", e.algorithm, e.length);
      case K::BufferTooSmall:
        return fmt::format_to(ctx.out(), "output buffer too small: need {}, have {}", e.need, e.have);
      case K::Authentication:
        return fmt::format_to(ctx.out(), "packet failed authentication");
      case K::Malformed:
        break;
    }
    return fmt::format_to(ctx.out(), "malformed packet");
  }
};
