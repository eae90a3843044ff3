/*
 * Thin wrappers over OpenSSL: a keyed HMAC over several byte slices, a constant-time check of such
 * a tag, AES-CTR applied in place, and memory wiping. compute_hmac and verify_hmac both go through
 * the private mac helper, which returns the tag length, or 0 on any OpenSSL failure.
 */
#include "openvpn/wrap_crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace tarnlink::openvpn::wrap_crypto {

namespace {

const char* digest_name(Digest d) {
  switch (d) {
    case Digest::Sha1: return "SHA1";
    case Digest::Sha224: return "SHA224";
    case Digest::Sha256: return "SHA256";
    case Digest::Sha384: return "SHA384";
    case Digest::Sha512: return "SHA512";
  }
  return "SHA1";
}

std::size_t mac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, MutBytes out) {
  // The HMAC algorithm is fetched once per process and shared by every later call; only the
  // per-call context is freed.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(hmac), EVP_MAC_CTX_free);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(digest)), 0),
      OSSL_PARAM_construct_end()};
  static const std::uint8_t empty = 0;
  // An empty key may have no data pointer, so the address of a dummy byte is passed with length 0.
  if (!ctx || !EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params)) return 0;
  for (Bytes p : parts)
    if (!p.empty() && !EVP_MAC_update(ctx.get(), p.data(), p.size())) return 0;
  std::size_t len = 0;
  if (!EVP_MAC_final(ctx.get(), out.data(), &len, out.size())) return 0;
  return len;
}

}  // namespace

void compute_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, MutBytes out) {
  mac(digest, key, parts, out);
}

bool verify_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, Bytes expected) {
  // 64 bytes holds the longest digest offered, SHA512.
  std::array<std::uint8_t, 64> tag{};
  const std::size_t len = mac(digest, key, parts, tag);
  // A length of 0 means mac failed. The lengths are compared first so that CRYPTO_memcmp reads the
  // same number of bytes from both buffers.
  const bool ok = len != 0 && len == expected.size() && CRYPTO_memcmp(tag.data(), expected.data(), len) == 0;
  OPENSSL_cleanse(tag.data(), tag.size());
  return ok;
}

std::expected<void, std::string> aes_ctr_apply(Bytes key, Bytes iv16, MutBytes buffer) {
  // The key length picks the variant: 16 bytes gives AES-128, 24 gives AES-192, 32 gives AES-256.
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ctr()
                             : key.size() == 24 ? EVP_aes_192_ctr()
                             : key.size() == 32 ? EVP_aes_256_ctr()
                                                : nullptr;
  if (!cipher) return std::unexpected("bad key length for AES-CTR: " + std::to_string(key.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // CTR is a stream mode, so one update writes exactly buffer.size() bytes over the input and no
  // final call is needed. Running it again with the same key and IV undoes it.
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv16.data()) ||
      !EVP_EncryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(buffer.size())))
    return std::unexpected(std::string("AES-CTR failed"));
  return {};
}

void wipe(MutBytes buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

}  // namespace tarnlink::openvpn::wrap_crypto
