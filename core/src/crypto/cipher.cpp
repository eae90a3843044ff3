/*
 * Runs AES in CTR and CBC mode through OpenSSL EVP cipher contexts, with the key schedule done
 * once in `create`. `create` takes the cipher object from a table fetched once per process and
 * keys an encrypting context, plus a decrypting one for CBC only, with padding turned off. Every
 * later call goes through `run`, which re-initialises the chosen context with just the IV and
 * pushes the whole input through a single update.
 */
#include "crypto/cipher.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace tarnlink::crypto {
namespace {

// Only called after `create` has checked the key length, so the index below is always 0, 1 or 2.
const EVP_CIPHER* aes(AesCipher::Mode mode, std::size_t key_len) {
  struct Table {
    EVP_CIPHER* ctr[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr),
                          EVP_CIPHER_fetch(nullptr, "AES-192-CTR", nullptr),
                          EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)};
    EVP_CIPHER* cbc[3] = {EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr),
                          EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr),
                          EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
    // All six ciphers are fetched on first use; a missing one aborts the process, so callers never
    // see a null cipher.
    Table() {
      for (int i = 0; i < 3; ++i)
        if (!ctr[i] || !cbc[i]) std::abort();
    }
  };
  static const Table t;
  const std::size_t i = key_len / 8 - 2;  // 16 -> 0, 24 -> 1, 32 -> 2
  return mode == AesCipher::Mode::Ctr ? t.ctr[i] : t.cbc[i];
}

}  // namespace

AesCipher::~AesCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// The moved-from cipher keeps its mode but has null contexts, so `run` answers false for it.
AesCipher::AesCipher(AesCipher&& other) noexcept
    : enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)), mode_(other.mode_) {}

AesCipher& AesCipher::operator=(AesCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
    mode_ = other.mode_;
  }
  return *this;
}

Result<AesCipher> AesCipher::create(Mode mode, Bytes key) {
  if (!aes_key_length_ok(key.size()))
    return failf("bad key length for {}: {}", mode == Mode::Ctr ? "AES-CTR" : "AES-CBC", key.size());
  AesCipher c;
  c.mode_ = mode;
  auto keyed = [&](int enc) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding is turned off so an update emits exactly its input's size, which lets CBC work on
    // whole blocks and leaves padding to the caller.
    if (!ctx || EVP_CipherInit_ex2(ctx, aes(mode, key.size()), key.data(), nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1)
      std::abort();
    return ctx;
  };
  c.enc_ = keyed(1);
  // CTR decrypts by encrypting, so it needs only `enc_`; CBC decryption needs its own inverse key
  // schedule.
  if (mode == Mode::Cbc) c.dec_ = keyed(0);
  return c;
}

bool AesCipher::run(EVP_CIPHER_CTX* ctx, const AesBlock& iv, int enc, Bytes in, MutBytes out) {
  // `EVP_CipherUpdate` takes an `int` length, so anything above `INT_MAX` is refused here rather
  // than truncated.
  if (!ctx || in.size() != out.size() || in.size() > INT_MAX) return false;
  // Re-initialising with only the IV keeps the key schedule.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), enc, nullptr) != 1) return false;
  int len = 0;
  // An empty input still re-initialises the IV but skips the update, which would be given a
  // possibly null pointer.
  if (in.empty()) return true;
  // With padding off, a short `len` would mean output was held back, so that case counts as a
  // failure.
  return EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(len) == in.size();
}

bool AesCipher::ctr_apply(const AesBlock& iv, Bytes in, MutBytes out) {
  return mode_ == Mode::Ctr && run(enc_, iv, 1, in, out);
}

bool AesCipher::cbc_encrypt(const AesBlock& iv, Bytes in, MutBytes out) {
  return mode_ == Mode::Cbc && in.size() % kAesBlockSize == 0 && run(enc_, iv, 1, in, out);
}

bool AesCipher::cbc_decrypt(const AesBlock& iv, Bytes in, MutBytes out) {
  return mode_ == Mode::Cbc && in.size() % kAesBlockSize == 0 && run(dec_, iv, 0, in, out);
}

}  // namespace tarnlink::crypto
