// HMAC (RFC 2104) over SHA-1 and SHA-2 for packet paths: keyed once, then
// each message costs only its own hashing. The key's inner and outer pads
// are absorbed into two plain hash states when the key is set, and every
// message starts from copies of them, so computing and verifying allocate
// nothing and call no algorithm look-up (OpenSSL 3's EVP digest and MAC
// contexts allocate on every restart, which the data channel cannot afford).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/sha.h>

#include "base/bytes.hpp"

namespace tarnlink::crypto {

enum class ShaDigest : std::uint8_t { Sha1, Sha224, Sha256, Sha384, Sha512 };

// Output length in bytes: 20, 28, 32, 48, 64.
std::size_t sha_hmac_size(ShaDigest digest);

class ShaHmac {
 public:
  // The largest output (SHA-512).
  static constexpr std::size_t kMaxSize = 64;

  // An HMAC-SHA-256 with an empty key until `set_key`.
  ShaHmac();
  ~ShaHmac();
  ShaHmac(const ShaHmac&) = delete;
  ShaHmac& operator=(const ShaHmac&) = delete;
  ShaHmac(ShaHmac&& other) noexcept;
  ShaHmac& operator=(ShaHmac&& other) noexcept;

  // Keys the HMAC; any key length is accepted.
  void set_key(ShaDigest digest, Bytes key);

  ShaDigest digest() const { return digest_; }
  std::size_t size() const { return sha_hmac_size(digest_); }

  // Writes the HMAC of `data` to the first `size()` bytes of `out`; false
  // (and nothing written) when `out` is shorter.
  bool compute(Bytes data, MutBytes out) const;
  // The same over the concatenation of `parts`, fed in order.
  bool compute(std::span<const Bytes> parts, MutBytes out) const;
  // True when `expected` is exactly the HMAC of `data`, compared in constant
  // time; a wrong length is false at once.
  bool verify(Bytes data, Bytes expected) const;

 private:
  union State {
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
  };
  void wipe();

  ShaDigest digest_ = ShaDigest::Sha256;
  State inner_{};
  State outer_{};
};

}  // namespace tarnlink::crypto
