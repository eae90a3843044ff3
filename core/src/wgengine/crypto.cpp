/*
 * Implements the engine's primitives on OpenSSL 3 EVP objects, and uses libsodium only to open
 * XChaCha20-Poly1305. The algorithm handles are fetched into a function-local static, so the first
 * hashing, MAC or AEAD call pays for the fetch and for sodium_init, and a missing algorithm aborts
 * the process. The hash and MAC helpers abort instead of returning errors, while X25519 and the
 * AEAD seal and open calls report failure through bool. kdf chains hmac_blake2s outputs, and Aead
 * binds a key to one cipher context that each message only re-initialises with a nonce.
 */
#include "wgengine/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnlink::wg {
namespace {

// Algorithms fetched once per process; EVP objects are safe to share.
struct Algorithms {
  // These handles are never freed by this struct; they live as long as the static that holds them.
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* chacha = nullptr;

  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    // Aborting here means every user of algorithms() can pass these handles without null checks.
    if (!blake2s || !blake2s_mac || !hmac || !chacha) std::abort();
    if (sodium_init() < 0) std::abort();
  }
};

// As a function-local static, the object is built on first use, and the language makes that
// initialisation thread-safe.
const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// The caller owns the returned key and must free it; the result is null if OpenSSL rejects the raw
// bytes.
EVP_PKEY* x25519_key(const Key& priv) {
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

// Succeeds only when every step succeeds and the produced length equals out_size exactly, so a tag
// of any other length counts as failure; the context is freed on every path.
bool mac_compute(EVP_MAC* alg, const OSSL_PARAM* params, Bytes key, Bytes data, std::uint8_t* out,
                 std::size_t out_size) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  if (!ctx) return false;
  std::size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, out, &len, out_size) == 1 &&
            len == out_size;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

}  // namespace

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

// A length mismatch returns false without comparing contents; only equal-length inputs are
// compared in constant time.
bool equal_ct(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

void random_bytes(MutBytes out) {
  // Aborts on failure rather than letting the caller continue with unfilled bytes.
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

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
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::size_t len = shared.size();
  // The short-circuit stops at the first failed step, but all three objects are freed below on
  // every path; the OpenSSL free functions accept null.
  bool ok = ctx && theirs && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == shared.size();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (ok) {
    // ORing all bytes gives zero only for an all-zero secret, which is rejected; the loop has no
    // early exit, so its time does not depend on the secret.
    std::uint8_t acc = 0;
    for (auto b : shared) acc |= b;
    ok = acc != 0;
  }
  // On any failure the output is wiped, so the caller never sees a partial secret.
  if (!ok) wipe(shared);
  return ok;
}

Key x25519_generate() {
  Key k;
  random_bytes(k);
  // Clamp as X25519 does, so the stored key is canonical.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// Streams each part into a single digest, so callers hash a concatenation without building it; any
// OpenSSL failure aborts.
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
  // Asks the MAC for a kMacSize-byte tag; mac_compute rejects any output of a different length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!mac_compute(algorithms().blake2s_mac, params, key, data, out.data(), out.size())) std::abort();
  return out;
}

Hash hmac_blake2s(Bytes key, Bytes data) {
  Hash out{};
  // The array is mutable because the param constructor takes a non-const char*; length 0 lets
  // OpenSSL measure the string up to its terminator.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (!mac_compute(algorithms().hmac, params, key, data, out.data(), out.size())) std::abort();
  return out;
}

// Computes prk = HMAC(key, input), then output 1 = HMAC(prk, 0x01) and output i+1 = HMAC(prk,
// output i || i+1). With three outputs, buf holds 1 byte in the first round and 33 bytes in the
// later rounds. An empty outputs span still computes prk and wipes it.
void kdf(const Hash& key, Bytes input, std::span<Hash> outputs) {
  Hash prk = hmac_blake2s(key, input);
  std::array<std::uint8_t, kHashSize + 1> buf{};
  std::size_t prev_len = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // The counter byte goes after the previous output: at index 0 in the first round and at index
    // 32 after that.
    buf[prev_len] = static_cast<std::uint8_t>(i + 1);
    outputs[i] = hmac_blake2s(prk, Bytes(buf.data(), prev_len + 1));
    std::memcpy(buf.data(), outputs[i].data(), kHashSize);
    prev_len = kHashSize;
  }
  // prk and buf hold material derived from the key, so both are wiped before returning.
  wipe(prk);
  wipe(buf);
}

bool xaead_open(const Key& key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes cipher,
                MutBytes out) {
  (void)algorithms();  // sodium_init
  // Short inputs and wrongly sized outputs are refused up front; for example, a 48-byte cipher
  // needs exactly 32 bytes of out.
  if (cipher.size() < kAeadTagSize || out.size() != cipher.size() - kAeadTagSize) return false;
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, cipher.data(), cipher.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0 &&
         out_len == out.size();
}

Aead::Aead() {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) std::abort();
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// The moved-from object keeps a null context; set_key creates a new one when it finds null.
Aead::Aead(Aead&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Aead::set_key(const Key& key) {
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  // Binds the cipher and key without a nonce; seal_nonce and open_nonce set the direction again
  // for each message.
  if (!ctx_ || EVP_CipherInit_ex2(ctx_, algorithms().chacha, key.data(), nullptr, 1, nullptr) != 1) std::abort();
}

bool Aead::seal(std::uint64_t counter, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad) {
  std::uint8_t nonce[12] = {};
  // The nonce is four zero bytes followed by the counter in little-endian order, so counter 1 puts
  // 01 in byte 4 and zeros in bytes 5 to 11.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return seal_nonce(nonce, ad, plain, out, zero_pad);
}

bool Aead::open(std::uint64_t counter, Bytes ad, Bytes cipher, MutBytes out) {
  std::uint8_t nonce[12] = {};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return open_nonce(nonce, ad, cipher, out);
}

bool Aead::seal_nonce(const std::uint8_t* nonce12, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad) {
  // The padding is fed from this zero block, which is why zero_pad may not exceed 16 bytes.
  static constexpr std::uint8_t zeros[16] = {};
  const std::size_t body = plain.size() + zero_pad;
  if (zero_pad > sizeof zeros || out.size() != body + kAeadTagSize) return false;
  int len = 0;
  // Passing null for cipher and key keeps the bound key; only the nonce and the encrypt direction
  // change.
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce12, 1, nullptr) != 1) return false;
  // Passing the AD with a null output buffer authenticates it without encrypting it.
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!plain.empty() && EVP_CipherUpdate(ctx_, out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  // The pad bytes are encrypted right after the plaintext; for example, 13 plaintext bytes with
  // pad 3 give 16 ciphertext bytes followed by the tag.
  if (zero_pad && EVP_CipherUpdate(ctx_, out.data() + plain.size(), &len, zeros, static_cast<int>(zero_pad)) != 1)
    return false;
  // For this stream AEAD, Final emits no bytes; the tag is then read into the 16 bytes after the
  // body.
  if (EVP_CipherFinal_ex(ctx_, out.data() + body, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + body) == 1;
}

bool Aead::open_nonce(const std::uint8_t* nonce12, Bytes ad, Bytes cipher, MutBytes out) {
  if (cipher.size() < kAeadTagSize || out.size() != cipher.size() - kAeadTagSize) return false;
  const std::size_t body = out.size();
  int len = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce12, 0, nullptr) != 1) return false;
  // The expected tag is the last 16 bytes of cipher, and it must be set before Final checks it;
  // the ctrl call needs a non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, const_cast<std::uint8_t*>(cipher.data() + body)) !=
      1)
    return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  // Plaintext is written into out before anyone knows whether the tag is valid.
  if (body && EVP_CipherUpdate(ctx_, out.data(), &len, cipher.data(), static_cast<int>(body)) != 1) return false;
  std::uint8_t tail[16];
  // Final writes nothing for this cipher, and tail only gives it somewhere to point; when the tag
  // check fails, the unauthenticated plaintext already in out is wiped.
  if (EVP_CipherFinal_ex(ctx_, tail, &len) != 1) {
    wipe(out.data(), out.size());
    return false;
  }
  return true;
}

}  // namespace tarnlink::wg
