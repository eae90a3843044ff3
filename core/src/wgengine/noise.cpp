/*
 * Provides WireGuard's hash, MAC, KDF and X25519 primitives on OpenSSL's EVP interface. The
 * BLAKE2s digest and MAC algorithms are fetched once into a shared function-local static. Hash and
 * MAC failures abort instead of returning, so callers get plain values; X25519 reports false and
 * wipes its output. kdf is layered on hmac_blake2s.
 */
#include "wgengine/noise.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>

#include "crypto/hmac.hpp"
#include "crypto/memory.hpp"
#include "crypto/random.hpp"

namespace tarnlink::wg {
namespace {

// Algorithms fetched once per process; EVP objects are safe to share.
struct Algorithms {
  // Default member initializers run before the constructor body, which aborts if either algorithm
  // is unavailable.
  EVP_MD* blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MAC* blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  Algorithms() {
    if (!blake2s || !blake2s_mac) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Returns a new key object the caller must free, or null when OpenSSL rejects the bytes.
EVP_PKEY* x25519_key(const Key& priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

crypto::Hmac hmac_keyed(Bytes key) {
  auto h = crypto::Hmac::create(crypto::HmacDigest::Blake2s256, key);
  if (!h) std::abort();  // BLAKE2s is fetched at start; it cannot go missing
  return std::move(*h);
}

}  // namespace

bool x25519_public(const Key& priv, Key& pub) {
  EVP_PKEY* k = x25519_key(priv);
  if (!k) return false;
  std::size_t len = pub.size();
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1 && len == pub.size();
  EVP_PKEY_free(k);
  return ok;
}

bool x25519(const Key& priv, const Key& peer_pub, Key& shared) {
  EVP_PKEY* mine = x25519_key(priv);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size());
  // A null ctx or key short-circuits ok to false; the OpenSSL free calls accept null, so each path
  // releases what was allocated.
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::size_t len = shared.size();
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  // An all-zero secret comes from a low-order peer point; it is tested in constant time and, like
  // any failure, wiped from the output.
  if (ok) {
    const Key zero{};
    ok = !crypto::equal_ct(shared, zero);
  }
  if (!ok) crypto::secure_wipe(shared);
  return ok;
}

Key x25519_generate() {
  Key k;
  crypto::random_bytes(k);
  // Clamp as X25519 does, so the stored key is canonical.
  k[0] &= 248;
  // For example a last byte of 0x00 becomes 0x40 and 0xFF becomes 0x7F.
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Hash blake2s(std::initializer_list<Bytes> parts) {
  Hash out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex2(ctx, algorithms().blake2s, nullptr) == 1;
  for (Bytes p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

Mac blake2s_mac(Bytes key, Bytes data) {
  Mac out{};
  std::size_t size = out.size();
  // Requests a 16-byte tag instead of the 32-byte default.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2s_mac);
  std::size_t len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

Hash hmac_blake2s(Bytes key, Bytes data) {
  Hash out{};
  hmac_keyed(key).compute({data}, out);
  return out;
}

// prk = HMAC(key, input), then T1 = HMAC(prk, 0x01) and each later Ti = HMAC(prk, Ti-1 || i).
void kdf(const Hash& key, Bytes input, std::span<Hash> outputs) {
  Hash prk = hmac_blake2s(key, input);
  crypto::Hmac h = hmac_keyed(prk);
  std::array<std::uint8_t, kHashSize + 1> buf{};
  std::size_t prev_len = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The first round hashes only the counter byte; later rounds hash 33 bytes, e.g. T2 over T1 ||
    // 0x02.
    buf[prev_len] = static_cast<std::uint8_t>(i + 1);
    h.compute({Bytes(buf.data(), prev_len + 1)}, outputs[i]);
    std::memcpy(buf.data(), outputs[i].data(), kHashSize);
    prev_len = kHashSize;
  }
  crypto::secure_wipe(prk);
  crypto::secure_wipe(buf);
}

}  // namespace tarnlink::wg
