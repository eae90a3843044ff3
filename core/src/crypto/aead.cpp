/*
 * Authenticated encryption with OpenSSL's ChaCha20-Poly1305 and AES-GCM ciphers, plus one-shot
 * XChaCha20-Poly1305 through libsodium. An Aead is keyed once by create or set_key, and each seal
 * or open re-initialises the same context with only its nonce and direction. The public forms
 * check buffer sizes and pass raw pointers to seal_impl or open_impl, with the tag appended to the
 * output or kept separate. Failures return false, create alone builds an error, and a missing
 * cipher or failed allocation aborts.
 */
#include "crypto/aead.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/memory.hpp"

namespace tarnlink::crypto {
namespace {

// Ciphers fetched once per process; fetched EVP objects are shareable.
struct Ciphers {
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER* gcm128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* gcm192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  EVP_CIPHER* gcm256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  Ciphers() {
    // All four fetches and libsodium start-up are checked together, so later code can use any
    // cipher pointer without a null check.
    if (!chacha || !gcm128 || !gcm192 || !gcm256 || sodium_init() < 0) std::abort();
  }
};

const Ciphers& ciphers() {
  // A function-local static, so construction happens once on the first call from any path,
  // including the XChaCha functions.
  static const Ciphers c;
  return c;
}

const EVP_CIPHER* evp_cipher(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::ChaCha20Poly1305:
      return ciphers().chacha;
    case AeadAlgorithm::Aes128Gcm:
      return ciphers().gcm128;
    case AeadAlgorithm::Aes192Gcm:
      return ciphers().gcm192;
    case AeadAlgorithm::Aes256Gcm:
      return ciphers().gcm256;
  }
  return nullptr;
}

// The source of padding bytes, which is why seal_impl rejects a zero_pad longer than this array.
constexpr std::uint8_t kZeros[16] = {};

}  // namespace

std::size_t aead_key_size(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::ChaCha20Poly1305:
      return 32;
    case AeadAlgorithm::Aes128Gcm:
      return 16;
    case AeadAlgorithm::Aes192Gcm:
      return 24;
    case AeadAlgorithm::Aes256Gcm:
      return 32;
  }
  return 0;
}

std::string_view aead_name(AeadAlgorithm alg) {
  switch (alg) {
    case AeadAlgorithm::ChaCha20Poly1305:
      return "ChaCha20-Poly1305";
    case AeadAlgorithm::Aes128Gcm:
      return "AES-128-GCM";
    case AeadAlgorithm::Aes192Gcm:
      return "AES-192-GCM";
    case AeadAlgorithm::Aes256Gcm:
      return "AES-256-GCM";
  }
  return "?";
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// The source is left with no context and keyed_ false, so a seal or open on it fails at the keyed_
// check.
Aead::Aead(Aead&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), alg_(other.alg_), keyed_(std::exchange(other.keyed_, false)) {}

Aead& Aead::operator=(Aead&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    alg_ = other.alg_;
    keyed_ = std::exchange(other.keyed_, false);
  }
  return *this;
}

Result<Aead> Aead::create(AeadAlgorithm alg, Bytes key) {
  Aead a;
  if (!a.set_key(alg, key)) return failf("bad key length for {}: {}", aead_name(alg), key.size());
  return a;
}

bool Aead::set_key(AeadAlgorithm alg, Bytes key) {
  // Cleared first so that a rejected key leaves the object unusable until a later set_key
  // succeeds, even if it held a key before.
  keyed_ = false;
  alg_ = alg;
  if (key.size() != aead_key_size(alg)) return false;
  if (!ctx_) ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) std::abort();
  // Encrypt direction; each message re-initialises with its nonce and
  // direction only, which keeps the key schedule.
  if (EVP_CipherInit_ex2(ctx_, evp_cipher(alg), key.data(), nullptr, 1, nullptr) != 1) return false;
  keyed_ = true;
  return true;
}

bool Aead::seal_impl(const AeadNonce& nonce, Bytes ad, Bytes plain, std::uint8_t* out, std::size_t zero_pad,
                     std::uint8_t* tag) {
  // With plain at most INT32_MAX - 16 and padding at most 16, every length cast to int below stays
  // in range.
  if (!keyed_ || zero_pad > sizeof kZeros || plain.size() > INT32_MAX - 16) return false;
  int len = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return false;
  // With a null output pointer, the update only feeds associated data into authentication; empty
  // parts are skipped.
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  if (!plain.empty() && EVP_CipherUpdate(ctx_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  // The padding is encrypted right after the plaintext, so it lies inside the ciphertext and the
  // tag covers it.
  if (zero_pad && EVP_CipherUpdate(ctx_, out + plain.size(), &len, kZeros, static_cast<int>(zero_pad)) != 1)
    return false;
  if (EVP_CipherFinal_ex(ctx_, out + plain.size() + zero_pad, &len) != 1) return false;
  // The tag through the parameter interface directly: the control call
  // would build the same parameter and look it up again.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kAeadTagSize),
                         OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_get_params(ctx_, params) == 1;
}

bool Aead::open_impl(const AeadNonce& nonce, Bytes ad, Bytes cipher, std::uint8_t* out, const std::uint8_t* tag) {
  if (!keyed_ || cipher.size() > INT32_MAX - 16) return false;
  int len = 0;
  // The expected tag goes in with the nonce, in one call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<std::uint8_t*>(tag), kAeadTagSize),
      OSSL_PARAM_construct_end()};
  // Direction 0 decrypts. The chain stops at the first failing step, and ok records whether every
  // step succeeded.
  bool ok = EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, params) == 1 &&
            (ad.empty() || EVP_CipherUpdate(ctx_, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
            (cipher.empty() || EVP_CipherUpdate(ctx_, out, &len, cipher.data(), static_cast<int>(cipher.size())) == 1);
  std::uint8_t tail[16];
  // Final is where the expected tag is checked. A mismatch fails here, after the output bytes have
  // already been written.
  ok = ok && EVP_CipherFinal_ex(ctx_, tail, &len) == 1;
  // Those bytes are unauthenticated, so on any failure the whole output span is wiped rather than
  // handed back.
  if (!ok && !cipher.empty()) secure_wipe(out, cipher.size());
  return ok;
}

bool Aead::seal(const AeadNonce& nonce, Bytes ad, Bytes plain, MutBytes out, std::size_t zero_pad) {
  const std::size_t body = plain.size() + zero_pad;
  // The layout is ciphertext, then padding, then tag. For example, 100 plain bytes with zero_pad 4
  // need out of exactly 104 + kAeadTagSize bytes, with the tag written at offset 104.
  if (out.size() != body + kAeadTagSize) return false;
  return seal_impl(nonce, ad, plain, out.data(), zero_pad, out.data() + body);
}

bool Aead::open(const AeadNonce& nonce, Bytes ad, Bytes sealed, MutBytes out) {
  // The tag is the last kAeadTagSize bytes of sealed, and out must be exactly the rest. Input
  // shorter than a tag is rejected before the subtraction could wrap.
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  // The tag is copied first: `out` may overlap it when opening in place.
  AeadTag tag;
  std::memcpy(tag.data(), sealed.data() + out.size(), kAeadTagSize);
  return open_impl(nonce, ad, sealed.first(out.size()), out.data(), tag.data());
}

bool Aead::seal_detached(const AeadNonce& nonce, Bytes ad, MutBytes buffer, AeadTag& tag) {
  return seal_impl(nonce, ad, buffer, buffer.data(), 0, tag.data());
}

bool Aead::seal_detached(const AeadNonce& nonce, Bytes ad, Bytes plain, MutBytes out, AeadTag& tag) {
  if (out.size() != plain.size()) return false;
  return seal_impl(nonce, ad, plain, out.data(), 0, tag.data());
}

// In-place: on a failed check open_impl wipes buffer, so the ciphertext is lost as well.
bool Aead::open_detached(const AeadNonce& nonce, Bytes ad, MutBytes buffer, const AeadTag& tag) {
  return open_impl(nonce, ad, buffer, buffer.data(), tag.data());
}

bool Aead::open_detached(const AeadNonce& nonce, Bytes ad, Bytes cipher, MutBytes out, const AeadTag& tag) {
  if (out.size() != cipher.size()) return false;
  return open_impl(nonce, ad, cipher, out.data(), tag.data());
}

bool xchacha20poly1305_seal(Bytes key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes plain,
                            MutBytes out) {
  (void)ciphers();  // sodium_init
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || out.size() != plain.size() + kAeadTagSize)
    return false;
  unsigned long long out_len = 0;
  // The length libsodium reports must also equal out.size(), so a true result means out was filled
  // completely.
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_len, plain.data(), plain.size(), ad.data(),
                                                    ad.size(), nullptr, nonce.data(), key.data()) == 0 &&
         out_len == out.size();
}

bool xchacha20poly1305_open(Bytes key, const std::array<std::uint8_t, kXNonceSize>& nonce, Bytes ad, Bytes sealed,
                            MutBytes out) {
  (void)ciphers();  // sodium_init
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES || sealed.size() < kAeadTagSize ||
      out.size() != sealed.size() - kAeadTagSize)
    return false;
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr, sealed.data(), sealed.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0 &&
         out_len == out.size();
}

}  // namespace tarnlink::crypto
