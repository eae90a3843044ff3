// The one-shot SHA functions are deprecated in OpenSSL 3 in favour of EVP,
// but they are the library's only interface whose state can be copied
// without an allocation; they use the same accelerated code underneath.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/sha_hmac.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

namespace tarnlink::crypto {

namespace {

// SHA-384 and SHA-512 use 128-byte blocks; SHA-1, SHA-224 and SHA-256 use 64.
std::size_t block_size(ShaDigest d) { return d == ShaDigest::Sha384 || d == ShaDigest::Sha512 ? 128 : 64; }

// SHA-224 reuses the SHA-256 state, and SHA-384 the SHA-512 state; they differ in initial values
// and output length.
template <typename State>
void init(ShaDigest d, State& s) {
  switch (d) {
    case ShaDigest::Sha1:
      SHA1_Init(&s.sha1);
      break;
    case ShaDigest::Sha224:
      SHA224_Init(&s.sha256);
      break;
    case ShaDigest::Sha256:
      SHA256_Init(&s.sha256);
      break;
    case ShaDigest::Sha384:
      SHA384_Init(&s.sha512);
      break;
    case ShaDigest::Sha512:
      SHA512_Init(&s.sha512);
      break;
  }
}

template <typename State>
void update(ShaDigest d, State& s, const std::uint8_t* p, std::size_t n) {
  switch (d) {
    case ShaDigest::Sha1:
      SHA1_Update(&s.sha1, p, n);
      break;
    case ShaDigest::Sha224:
    case ShaDigest::Sha256:
      SHA256_Update(&s.sha256, p, n);
      break;
    case ShaDigest::Sha384:
    case ShaDigest::Sha512:
      SHA512_Update(&s.sha512, p, n);
      break;
  }
}

template <typename State>
void finish(ShaDigest d, State& s, std::uint8_t* out) {
  switch (d) {
    case ShaDigest::Sha1:
      SHA1_Final(out, &s.sha1);
      break;
    case ShaDigest::Sha224:
      SHA224_Final(out, &s.sha256);
      break;
    case ShaDigest::Sha256:
      SHA256_Final(out, &s.sha256);
      break;
    case ShaDigest::Sha384:
      SHA384_Final(out, &s.sha512);
      break;
    case ShaDigest::Sha512:
      SHA512_Final(out, &s.sha512);
      break;
  }
}

}  // namespace

// Returns 0 only for a value outside the enum.
std::size_t sha_hmac_size(ShaDigest digest) {
  switch (digest) {
    case ShaDigest::Sha1:
      return 20;
    case ShaDigest::Sha224:
      return 28;
    case ShaDigest::Sha256:
      return 32;
    case ShaDigest::Sha384:
      return 48;
    case ShaDigest::Sha512:
      return 64;
  }
  return 0;
}

// Keys SHA-256 with an empty key, so a default object computes at once.
ShaHmac::ShaHmac() { set_key(ShaDigest::Sha256, {}); }

ShaHmac::~ShaHmac() { wipe(); }

// The source's pad states are wiped after the copy, leaving the key material in just one object.
ShaHmac::ShaHmac(ShaHmac&& other) noexcept : digest_(other.digest_), inner_(other.inner_), outer_(other.outer_) {
  other.wipe();
}

ShaHmac& ShaHmac::operator=(ShaHmac&& other) noexcept {
  if (this != &other) {
    digest_ = other.digest_;
    inner_ = other.inner_;
    outer_ = other.outer_;
    other.wipe();
  }
  return *this;
}

void ShaHmac::wipe() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

void ShaHmac::set_key(ShaDigest digest, Bytes key) {
  digest_ = digest;
  const std::size_t block = block_size(digest);
  // Zeroed, so a short key is zero-extended to the block size. A 150-byte key for SHA-512 is over
  // 128 bytes, so it is hashed to 64 bytes and then padded with 64 zeros.
  std::array<std::uint8_t, 128> pad{};
  if (key.size() > block) {
    // A key longer than a block is replaced by its hash.
    State s{};
    init(digest, s);
    update(digest, s, key.data(), key.size());
    finish(digest, s, pad.data());
    OPENSSL_cleanse(&s, sizeof s);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  // Only the first `block` bytes are XORed and hashed; for 64-byte digests the rest of the array
  // stays zero and unused.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  init(digest, inner_);
  update(digest, inner_, pad.data(), block);
  // XORing with 0x36 ^ 0x5c turns the inner pad into the outer one in place.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  init(digest, outer_);
  update(digest, outer_, pad.data(), block);
  // Wipes the whole array, including any part that held the hashed key.
  OPENSSL_cleanse(pad.data(), pad.size());
}

bool ShaHmac::compute(Bytes data, MutBytes out) const { return compute(std::span<const Bytes>(&data, 1), out); }

bool ShaHmac::compute(std::span<const Bytes> parts, MutBytes out) const {
  const std::size_t n = size();
  if (out.size() < n) return false;
  // Sized for the largest digest, of which only the first `n` bytes are used.
  std::array<std::uint8_t, kMaxSize> inner_hash;
  // Each message starts from a copy of the keyed inner state, leaving `inner_` untouched for reuse
  // and `compute` const.
  State s = inner_;
  for (Bytes p : parts) update(digest_, s, p.data(), p.size());
  finish(digest_, s, inner_hash.data());
  s = outer_;
  // The outer hash covers just the `n`-byte inner digest.
  update(digest_, s, inner_hash.data(), n);
  finish(digest_, s, out.data());
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(inner_hash.data(), inner_hash.size());
  return true;
}

bool ShaHmac::verify(Bytes data, Bytes expected) const {
  const std::size_t n = size();
  if (expected.size() != n) return false;
  std::array<std::uint8_t, kMaxSize> mac;
  // Cannot fail: `mac` holds `kMaxSize` bytes, never fewer than `n`.
  compute(data, mac);
  // Constant-time over `n` bytes, so the timing does not reveal where a forged tag first differs.
  const bool same = CRYPTO_memcmp(mac.data(), expected.data(), n) == 0;
  OPENSSL_cleanse(mac.data(), mac.size());
  return same;
}

}  // namespace tarnlink::crypto
