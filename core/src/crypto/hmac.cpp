#include "crypto/hmac.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "crypto/memory.hpp"

namespace tarnlink::crypto {
namespace {

EVP_MAC* hmac_algorithm() {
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

Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

Hmac::Hmac(Hmac&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), digest_(other.digest_) {}

Hmac& Hmac::operator=(Hmac&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    digest_ = other.digest_;
  }
  return *this;
}

Result<Hmac> Hmac::create(HmacDigest digest, Bytes key) {
  Hmac h;
  h.digest_ = digest;
  h.ctx_ = EVP_MAC_CTX_new(hmac_algorithm());
  if (!h.ctx_) std::abort();
  const std::string_view name = digest_name(digest);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name.data()), name.size()),
      OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key; an empty key is a valid HMAC key.
  static const std::uint8_t empty = 0;
  if (EVP_MAC_init(h.ctx_, key.empty() ? &empty : key.data(), key.size(), params) != 1)
    return failf("HMAC-{} is not available", name);
  return h;
}

bool Hmac::compute(std::span<const Bytes> parts, MutBytes out) {
  const std::size_t n = size();
  if (!ctx_ || out.size() < n) return false;
  // A null key restarts from the pads hashed when the key was set.
  bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
  for (Bytes p : parts) ok = ok && (p.empty() || EVP_MAC_update(ctx_, p.data(), p.size()) == 1);
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == n;
  if (!ok) std::abort();  // cannot happen with a valid context
  return true;
}

bool Hmac::verify(std::span<const Bytes> parts, Bytes expected) {
  if (expected.size() != size()) return false;
  std::array<std::uint8_t, kMaxHmacSize> mac;
  if (!compute(parts, mac)) return false;
  const bool same = equal_ct(Bytes(mac.data(), expected.size()), expected);
  secure_wipe(mac);
  return same;
}

}  // namespace tarnlink::crypto
