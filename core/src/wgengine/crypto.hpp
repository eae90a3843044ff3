// Cryptographic primitives used by the WireGuard engine, as thin wrappers
// over OpenSSL 3 (X25519, ChaCha20-Poly1305, BLAKE2s, keyed BLAKE2s,
// HMAC-BLAKE2s) and libsodium (XChaCha20-Poly1305, cookie replies only).
// The protocol code above builds HASH/MAC/HMAC/KDF and AEAD from these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnlink::wg {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kXNonceSize = 24;

using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

// Overwrites memory in a way the compiler may not elide.
void wipe(void* p, std::size_t n);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), N);
}

// Constant-time equality of two equal-length buffers.
bool equal_ct(Bytes a, Bytes b);

// Cryptographically secure random bytes; aborts if the generator fails.
void random_bytes(MutBytes out);

// X25519. x25519_public derives the public key of a (clamped) private key.
// x25519 fails (returns false) on an all-zero shared secret, which is what a
// low-order peer point produces.
bool x25519_public(const Key& priv, Key& pub);
bool x25519(const Key& priv, const Key& peer_pub, Key& shared);
// A fresh random private key.
Key x25519_generate();

// BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with 16-byte output (key of 1..32 bytes).
Mac blake2s_mac(Bytes key, Bytes data);
// HMAC with BLAKE2s-256 as the hash.
Hash hmac_blake2s(Bytes key, Bytes data);
// The protocol's KDF_n: n outputs (1..3) chained from HMAC(key, input).
void kdf(const Hash& key, Bytes input, std::span<Hash> outputs);

// XChaCha20-Poly1305 open (libsodium). `out` receives cipher.size() - 16 bytes.
bool xaead_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes cipher,
                MutBytes out);

// ChaCha20-Poly1305 with a key bound once and a 64-bit counter as nonce
// (four zero bytes followed by the little-endian counter). The OpenSSL
// context is created with the key once and only re-initialised with the
// nonce per message, so sealing and opening do not allocate.
class Aead {
 public:
  Aead();
  explicit Aead(const Key& key) : Aead() { set_key(key); }
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;

  void set_key(const Key& key);
  // Encrypts `plain` followed by `zero_pad` zero bytes into `out`
  // (size plain + zero_pad + 16). `out` may alias `plain` exactly.
  bool seal(std::uint64_t counter, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad = 0);
  // Decrypts `cipher` (ciphertext plus tag) into `out`
  // (size cipher - 16). Returns false when authentication fails.
  bool open(std::uint64_t counter, Bytes ad, Bytes cipher, MutBytes out);
  // Seal/open with a 12-byte nonce given in full (test vectors).
  bool seal_nonce(const std::uint8_t* nonce12, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad = 0);
  bool open_nonce(const std::uint8_t* nonce12, Bytes ad, Bytes cipher, MutBytes out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace tarnlink::wg
