// HMAC (RFC 2104), keyed once and reused for any number of messages. For
// MD5, SHA-1 and SHA-2 the key's inner and outer pads are absorbed into two
// plain hash states when the key is set, and each message starts from
// copies of them: computing and verifying allocate nothing and look
// nothing up, fit for packet paths (OpenSSL 3's EVP digest and MAC contexts
// allocate on every restart). BLAKE2s, which has no such plain state in the
// library, goes through a keyed-once EVP MAC context.
//
// Keying returns `Result<Hmac>`; computing and verifying answer `bool` and
// never build an error value.
#pragma once

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace tarnlink::crypto {

enum class HmacDigest : std::uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512, Blake2s256 };

// The largest HMAC output (SHA-512).
inline constexpr std::size_t kMaxHmacSize = 64;

// Output length in bytes (16, 20, 28, 32, 48, 64, 32).
std::size_t hmac_size(HmacDigest digest);
// "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "BLAKE2S-256"
std::string_view digest_name(HmacDigest digest);

class Hmac {
 public:
  static constexpr std::size_t kMaxSize = kMaxHmacSize;

  // An HMAC-SHA-256 with an empty key until `set_key`.
  Hmac();
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  Hmac(Hmac&& other) noexcept;
  Hmac& operator=(Hmac&& other) noexcept;

  // An HMAC keyed with `key` (any length, empty too).
  static Result<Hmac> create(HmacDigest digest, Bytes key);
  // (Re)keys; any key length is accepted.
  void set_key(HmacDigest digest, Bytes key);

  HmacDigest digest() const { return digest_; }
  std::size_t size() const { return hmac_size(digest_); }

  // The HMAC of `data`, or of the concatenation of `parts` in order, into
  // the first `size()` bytes of `out`; false (nothing written) when `out`
  // is shorter.
  bool compute(Bytes data, MutBytes out) const { return compute(std::span<const Bytes>(&data, 1), out); }
  bool compute(std::span<const Bytes> parts, MutBytes out) const;
  bool compute(std::initializer_list<Bytes> parts, MutBytes out) const {
    return compute(std::span<const Bytes>(parts.begin(), parts.size()), out);
  }
  // True when `expected` is exactly the HMAC; compared in constant time. A
  // wrong length is false at once.
  bool verify(Bytes data, Bytes expected) const { return verify(std::span<const Bytes>(&data, 1), expected); }
  bool verify(std::span<const Bytes> parts, Bytes expected) const;
  bool verify(std::initializer_list<Bytes> parts, Bytes expected) const {
    return verify(std::span<const Bytes>(parts.begin(), parts.size()), expected);
  }

 private:
  union State {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
  };
  void wipe();

  HmacDigest digest_ = HmacDigest::Sha256;
  State inner_{};
  State outer_{};
  EVP_MAC_CTX* mac_ = nullptr;  // BLAKE2s only
};

}  // namespace tarnlink::crypto
