// The plain MD5 and SHA functions are deprecated in OpenSSL 3 in favour of
// EVP, but they are the library's only interface whose state can be copied
// without an allocation; they run the same accelerated code underneath.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnlink::crypto {
namespace {

// SHA-384 and SHA-512 work on 128-byte blocks, and every other digest here on 64; BLAKE2s never
// gets this far, because `set_key` returns before.
std::size_t block_size(HmacDigest d) { return d == HmacDigest::Sha384 || d == HmacDigest::Sha512 ? 128 : 64; }

// SHA-224 shares the SHA-256 state and SHA-384 shares the SHA-512 state; they differ only in
// initial values and output length. BLAKE2s is a no-op, since it goes through the EVP MAC context.
template <typename State>
void init(HmacDigest d, State& s) {
  switch (d) {
    case HmacDigest::Md5:
      MD5_Init(&s.md5);
      break;
    case HmacDigest::Sha1:
      SHA1_Init(&s.sha1);
      break;
    case HmacDigest::Sha224:
      SHA224_Init(&s.sha256);
      break;
    case HmacDigest::Sha256:
      SHA256_Init(&s.sha256);
      break;
    case HmacDigest::Sha384:
      SHA384_Init(&s.sha512);
      break;
    case HmacDigest::Sha512:
      SHA512_Init(&s.sha512);
      break;
    case HmacDigest::Blake2s256:
      break;
  }
}

template <typename State>
void update(HmacDigest d, State& s, const std::uint8_t* p, std::size_t n) {
  // Zero-length parts are skipped, so the possibly null data of an empty span never reaches the
  // library.
  if (n == 0) return;
  switch (d) {
    case HmacDigest::Md5:
      MD5_Update(&s.md5, p, n);
      break;
    case HmacDigest::Sha1:
      SHA1_Update(&s.sha1, p, n);
      break;
    case HmacDigest::Sha224:
    case HmacDigest::Sha256:
      SHA256_Update(&s.sha256, p, n);
      break;
    case HmacDigest::Sha384:
    case HmacDigest::Sha512:
      SHA512_Update(&s.sha512, p, n);
      break;
    case HmacDigest::Blake2s256:
      break;
  }
}

template <typename State>
void finish(HmacDigest d, State& s, std::uint8_t* out) {
  switch (d) {
    case HmacDigest::Md5:
      MD5_Final(out, &s.md5);
      break;
    case HmacDigest::Sha1:
      SHA1_Final(out, &s.sha1);
      break;
    case HmacDigest::Sha224:
      SHA224_Final(out, &s.sha256);
      break;
    case HmacDigest::Sha256:
      SHA256_Final(out, &s.sha256);
      break;
    case HmacDigest::Sha384:
      SHA384_Final(out, &s.sha512);
      break;
    case HmacDigest::Sha512:
      SHA512_Final(out, &s.sha512);
      break;
    case HmacDigest::Blake2s256:
      break;
  }
}

// Fetched once per process through a static local, whose initialisation the language makes
// thread-safe; a provider without HMAC aborts.
EVP_MAC* evp_hmac() {
  static EVP_MAC* const mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!m) std::abort();
    return m;
  }();
  return mac;
}

}  // namespace

std::size_t hmac_size(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Md5:
      return 16;
    case HmacDigest::Sha1:
      return 20;
    case HmacDigest::Sha224:
      return 28;
    case HmacDigest::Sha256:
      return 32;
    case HmacDigest::Sha384:
      return 48;
    case HmacDigest::Sha512:
      return 64;
    case HmacDigest::Blake2s256:
      return 32;
  }
  // Reached only for a value outside the enum.
  return 0;
}

std::string_view digest_name(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Md5:
      return "MD5";
    case HmacDigest::Sha1:
      return "SHA1";
    case HmacDigest::Sha224:
      return "SHA224";
    case HmacDigest::Sha256:
      return "SHA256";
    case HmacDigest::Sha384:
      return "SHA384";
    case HmacDigest::Sha512:
      return "SHA512";
    case HmacDigest::Blake2s256:
      return "BLAKE2S-256";
  }
  return "?";
}

// Keys at once, so a default-constructed HMAC computes without a further call.
Hmac::Hmac() { set_key(HmacDigest::Sha256, {}); }

Hmac::~Hmac() {
  wipe();
  EVP_MAC_CTX_free(mac_);
}

// Copies the pad states and then wipes the source's copies, so only one object holds them; the EVP
// context changes owner rather than being copied.
Hmac::Hmac(Hmac&& other) noexcept
    : digest_(other.digest_), inner_(other.inner_), outer_(other.outer_), mac_(std::exchange(other.mac_, nullptr)) {
  other.wipe();
}

Hmac& Hmac::operator=(Hmac&& other) noexcept {
  if (this != &other) {
    // Freeing our own context first keeps it from leaking when another one is moved in.
    EVP_MAC_CTX_free(mac_);
    digest_ = other.digest_;
    inner_ = other.inner_;
    outer_ = other.outer_;
    mac_ = std::exchange(other.mac_, nullptr);
    other.wipe();
  }
  return *this;
}

void Hmac::wipe() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

// `set_key` accepts any digest and key, so this never yields an error.
Result<Hmac> Hmac::create(HmacDigest digest, Bytes key) {
  Hmac h;
  h.set_key(digest, key);
  return h;
}

void Hmac::set_key(HmacDigest digest, Bytes key) {
  digest_ = digest;
  if (digest == HmacDigest::Blake2s256) {
    // The context is kept across rekeys and only re-initialised.
    if (!mac_) mac_ = EVP_MAC_CTX_new(evp_hmac());
    const std::string_view name = digest_name(digest);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name.data()), name.size()),
        OSSL_PARAM_construct_end()};
    // OpenSSL refuses a null key; an empty key is a valid HMAC key.
    static const std::uint8_t empty = 0;
    // A failed init would leave an unkeyed context behind, so it aborts instead of returning.
    if (!mac_ || EVP_MAC_init(mac_, key.empty() ? &empty : key.data(), key.size(), params) != 1) std::abort();
    return;
  }
  const std::size_t block = block_size(digest);
  // 128 bytes fits the largest block; `pad` starts zeroed, so a short key is zero-extended. For
  // example, a 100-byte key for SHA-256 exceeds 64, is hashed to 32 bytes, and is then padded with
  // 32 zeros.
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
  // Only `block` bytes are XORed, so for 64-byte blocks the zero tail of the array is neither
  // touched nor hashed.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
  init(digest, inner_);
  update(digest, inner_, pad.data(), block);
  // XORing with 0x36 ^ 0x5c turns the inner pad into the outer pad in place, without copying the
  // key again.
  for (std::size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  init(digest, outer_);
  update(digest, outer_, pad.data(), block);
  OPENSSL_cleanse(pad.data(), pad.size());
}

bool Hmac::compute(std::span<const Bytes> parts, MutBytes out) const {
  const std::size_t n = size();
  if (out.size() < n) return false;
  if (digest_ == HmacDigest::Blake2s256) {
    // A null key restarts from the pads hashed when the key was set.
    bool ok = EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1;
    for (Bytes p : parts) ok = ok && (p.empty() || EVP_MAC_update(mac_, p.data(), p.size()) == 1);
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(mac_, out.data(), &len, out.size()) == 1 && len == n;
    if (!ok) std::abort();  // cannot happen with a keyed context
    return true;
  }
  // Sized for the largest output; only the first `n` bytes are filled and used.
  std::array<std::uint8_t, kMaxSize> inner_hash;
  // Starts from a copy of the inner state, so the keyed pad is not hashed again and `inner_` stays
  // intact for the next message; this is what keeps `compute` const.
  State s = inner_;
  for (Bytes p : parts) update(digest_, s, p.data(), p.size());
  finish(digest_, s, inner_hash.data());
  s = outer_;
  // Only `n` bytes are hashed: the digest's real size, not the buffer's.
  update(digest_, s, inner_hash.data(), n);
  finish(digest_, s, out.data());
  OPENSSL_cleanse(&s, sizeof s);
  OPENSSL_cleanse(inner_hash.data(), inner_hash.size());
  return true;
}

bool Hmac::verify(std::span<const Bytes> parts, Bytes expected) const {
  const std::size_t n = size();
  if (expected.size() != n) return false;
  std::array<std::uint8_t, kMaxSize> mac;
  // The result is ignored because `mac` is `kMaxSize` bytes long, at least `n`, so `compute`
  // cannot refuse it.
  compute(parts, mac);
  const bool same = CRYPTO_memcmp(mac.data(), expected.data(), n) == 0;
  OPENSSL_cleanse(mac.data(), mac.size());
  return same;
}

}  // namespace tarnlink::crypto
