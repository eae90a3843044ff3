// The OpenVPN client's cryptographic operations as plain functions: the
// TLS 1.0 pseudo-random function and the key expansion of key method 2,
// HMAC over a list of byte slices with one of the profile's digests, and
// AES in GCM, CTR and CBC modes with the key size chosen by the key's
// length. Nothing here keeps state; each call keys the library afresh.
// The data channel's per-packet work uses the keyed-once primitives of the
// crypto module instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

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

// HMAC of the concatenation of `parts` with the digest's hash; any key
// length.
std::vector<std::uint8_t> compute_hmac(Digest digest, Bytes key, std::span<const Bytes> parts);
inline std::vector<std::uint8_t> compute_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts) {
  return compute_hmac(digest, key, std::span<const Bytes>(parts.begin(), parts.size()));
}
// True when `expected` is that HMAC; a wrong length is false at once, and
// the comparison takes the same time wherever a difference lies.
bool verify_hmac(Digest digest, Bytes key, std::span<const Bytes> parts, Bytes expected);
inline bool verify_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, Bytes expected) {
  return verify_hmac(digest, key, std::span<const Bytes>(parts.begin(), parts.size()), expected);
}

// AES-GCM, 96-bit nonce, 128-bit tag kept apart, the buffer en- or
// decrypted in place. A key of other than 16, 24 or 32 bytes is KeyLength;
// a refused input Malformed; a tag that does not verify Authentication
// (the buffer's content is then unspecified).
CryptoResult<std::array<std::uint8_t, 16>> aes_gcm_seal(Bytes key, std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                                        MutBytes buffer);
CryptoResult<void> aes_gcm_open(Bytes key, std::span<const std::uint8_t, 12> nonce, Bytes ad, MutBytes buffer,
                                std::span<const std::uint8_t, 16> tag);

// AES-CTR from a 128-bit big-endian counter block that wraps at 2^128;
// encrypts and decrypts alike, in place.
CryptoResult<void> aes_ctr_apply(Bytes key, std::span<const std::uint8_t, 16> counter, MutBytes buffer);

// AES-CBC with PKCS#7 padding. Encrypt writes the padded ciphertext to the
// start of `output` and returns its length; decrypt writes the plaintext,
// padding removed, and returns its length. `output` may be `input`.
CryptoResult<std::size_t> aes_cbc_encrypt(Bytes key, std::span<const std::uint8_t, 16> iv, Bytes input,
                                          MutBytes output);
CryptoResult<std::size_t> aes_cbc_decrypt(Bytes key, std::span<const std::uint8_t, 16> iv, Bytes input,
                                          MutBytes output);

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
