// AES in CTR and CBC modes (NIST SP 800-38A), keyed once, with the key
// size chosen by the key's length: 16, 24 or 32 bytes. CBC works on whole
// blocks; padding is the caller's.
// Keying returns `Result<AesCipher>`; each call then answers `bool`, false
// for sizes that do not fit, and never builds an error value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/error.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tarnlink::crypto {

inline constexpr std::size_t kAesBlockSize = 16;
using AesBlock = std::array<std::uint8_t, kAesBlockSize>;

// True for the AES key lengths 16, 24 and 32.
constexpr bool aes_key_length_ok(std::size_t n) { return n == 16 || n == 24 || n == 32; }

class AesCipher {
 public:
  enum class Mode : std::uint8_t { Ctr, Cbc };

  AesCipher() = default;
  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;
  AesCipher(AesCipher&& other) noexcept;
  AesCipher& operator=(AesCipher&& other) noexcept;

  // Fails with "bad key length for AES-CTR: 20" (or AES-CBC) on a key of
  // any other length than 16, 24 or 32 bytes.
  static Result<AesCipher> create(Mode mode, Bytes key);

  // CTR: XORs the key stream that starts at the 128-bit big-endian counter
  // block `iv` over `in` into `out` (same size; may be the same bytes).
  // The counter wraps at 2^128. Encrypts and decrypts alike.
  bool ctr_apply(const AesBlock& iv, Bytes in, MutBytes out);
  // CBC over whole blocks: `in` a multiple of 16 bytes, `out` the same size
  // (may be the same bytes).
  bool cbc_encrypt(const AesBlock& iv, Bytes in, MutBytes out);
  bool cbc_decrypt(const AesBlock& iv, Bytes in, MutBytes out);

 private:
  static bool run(EVP_CIPHER_CTX* ctx, const AesBlock& iv, int enc, Bytes in, MutBytes out);

  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;  // CBC only: the decryption key schedule
  Mode mode_ = Mode::Ctr;
};

}  // namespace tarnlink::crypto
