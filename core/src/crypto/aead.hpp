// Authenticated encryption with associated data, keyed once per direction:
// ChaCha20-Poly1305 (WireGuard's transport and handshake) and AES-GCM with
// 128-, 192- or 256-bit keys (OpenVPN's data channel). The key schedule is
// done once when the key is set; each message sets only its 96-bit nonce,
// so sealing and opening neither allocate nor look anything up.
//
// XChaCha20-Poly1305 (24-byte nonces) is here too, as plain functions: it
// protects WireGuard's cookie replies, which are rare.
//
// Keying returns `Result<Aead>`; sealing and opening answer `bool` (false for
// a forgery or a size that does not fit) and never build an error value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnlink::crypto {

enum class AeadAlgorithm : std::uint8_t { ChaCha20Poly1305, Aes128Gcm, Aes192Gcm, Aes256Gcm };

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kXNonceSize = 24;

using AeadNonce = std::array<std::uint8_t, kAeadNonceSize>;
using AeadTag = std::array<std::uint8_t, kAeadTagSize>;

// Key length in bytes: 32, 16, 24, 32.
std::size_t aead_key_size(AeadAlgorithm alg);
// "ChaCha20-Poly1305", "AES-128-GCM", ...
std::string_view aead_name(AeadAlgorithm alg);

// WireGuard's nonce: four zero bytes, then the counter little-endian.
inline AeadNonce counter_nonce(std::uint64_t counter) {
  AeadNonce n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

class Aead {
 public:
  // An unkeyed AEAD; every seal and open fails until `set_key`.
  Aead() = default;
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;

  // A keyed AEAD; fails when the key length does not fit the algorithm.
  static Result<Aead> create(AeadAlgorithm alg, Bytes key);

  // (Re)keys; false (and unkeyed) when the key length does not fit.
  bool set_key(AeadAlgorithm alg, Bytes key);
  bool keyed() const { return keyed_; }
  AeadAlgorithm algorithm() const { return alg_; }

  // Encrypts `plain` followed by `zero_pad` (at most 16) zero bytes into
  // `out` and appends the tag: `out.size()` must be plain + zero_pad + 16.
  // `out` may start at `plain` (in place). False on a size mismatch.
  bool seal(const AeadNonce& nonce, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad = 0);
  // Decrypts `sealed` (ciphertext then tag) into `out`, whose size must be
  // sealed - 16; `out` may start at `sealed`. False when the tag does not
  // verify (then `out` is zeroed) or on a size mismatch.
  bool open(const AeadNonce& nonce, Bytes ad, Bytes sealed, MutBytes out);

  // The same with the tag kept apart and the buffer encrypted in place.
  bool seal_detached(const AeadNonce& nonce, Bytes ad, MutBytes buffer, AeadTag& tag);
  // Detached sealing from `plain` into `out` of the same size (a copy
  // saved when the plaintext sits in a packet the caller was lent).
  bool seal_detached(const AeadNonce& nonce, Bytes ad, Bytes plain, MutBytes out, AeadTag& tag);
  bool open_detached(const AeadNonce& nonce, Bytes ad, MutBytes buffer, const AeadTag& tag);
  // Detached opening from `cipher` into `out` of the same size (a copy
  // saved when the ciphertext sits in a received datagram).
  bool open_detached(const AeadNonce& nonce, Bytes ad, Bytes cipher, MutBytes out, const AeadTag& tag);

 private:
  bool seal_impl(const AeadNonce& nonce, Bytes ad, Bytes plain, std::uint8_t* out, std::size_t zero_pad,
                 std::uint8_t* tag);
  bool open_impl(const AeadNonce& nonce, Bytes ad, Bytes cipher, std::uint8_t* out, const std::uint8_t* tag);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  AeadAlgorithm alg_ = AeadAlgorithm::ChaCha20Poly1305;
  bool keyed_ = false;
};

// XChaCha20-Poly1305 (libsodium), 32-byte key. Seal writes plain + 16
// bytes to `out`; open writes sealed - 16 bytes and fails on a bad tag or
// a size mismatch.
bool xchacha20poly1305_seal(Bytes key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes plain,
                            MutBytes out);
bool xchacha20poly1305_open(Bytes key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes sealed,
                            MutBytes out);

}  // namespace tarnlink::crypto
