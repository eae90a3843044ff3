// HMAC (RFC 2104), keyed once and reused for any number of messages. The
// key's inner and outer pads are hashed when the key is set; each message
// starts again from them.
#pragma once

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
  Hmac() = default;
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;
  Hmac(Hmac&& other) noexcept;
  Hmac& operator=(Hmac&& other) noexcept;

  // An HMAC keyed with `key` (any length, empty too). Fails only when the
  // library lacks the digest.
  static Result<Hmac> create(HmacDigest digest, Bytes key);

  HmacDigest digest() const { return digest_; }
  std::size_t size() const { return hmac_size(digest_); }

  // The HMAC of the concatenation of `parts` into the first `size()` bytes
  // of `out`; returns false when `out` is shorter.
  bool compute(std::span<const Bytes> parts, MutBytes out);
  bool compute(std::initializer_list<Bytes> parts, MutBytes out) {
    return compute(std::span<const Bytes>(parts.begin(), parts.size()), out);
  }
  // True when `expected` is exactly the HMAC of `parts`; compared in
  // constant time. A wrong length is false at once.
  bool verify(std::span<const Bytes> parts, Bytes expected);
  bool verify(std::initializer_list<Bytes> parts, Bytes expected) {
    return verify(std::span<const Bytes>(parts.begin(), parts.size()), expected);
  }

 private:
  EVP_MAC_CTX* ctx_ = nullptr;
  HmacDigest digest_ = HmacDigest::Sha256;
};

}  // namespace tarnlink::crypto
