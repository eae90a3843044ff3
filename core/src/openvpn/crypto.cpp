#include "openvpn/crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/aead.hpp"
#include "crypto/cipher.hpp"
#include "crypto/hmac.hpp"

namespace tarnlink::openvpn {
namespace {

constexpr std::string_view kMasterLabel = "OpenVPN master secret";
constexpr std::string_view kExpansionLabel = "OpenVPN key expansion";

Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// P_hash of RFC 2246: XORs `out.size()` bytes of HMAC(secret, A(i) ||
// seed) into `out`, A(0) = seed and A(i) = HMAC(secret, A(i-1)).
void p_hash_xor(crypto::HmacDigest digest, Bytes secret, std::span<const Bytes> seed, MutBytes out) {
  auto hmac = crypto::Hmac::create(digest, secret);
  if (!hmac) std::abort();  // MD5 and SHA-1 are in every OpenSSL build
  const std::size_t n = hmac->size();
  std::array<std::uint8_t, crypto::kMaxHmacSize> a{}, block{};
  hmac->compute(seed, a);  // A(1)
  std::vector<Bytes> parts{Bytes(a.data(), n)};
  parts.insert(parts.end(), seed.begin(), seed.end());
  for (std::size_t done = 0; done < out.size(); done += n) {
    hmac->compute(parts, block);  // HMAC(A(i) || seed)
    const std::size_t take = std::min(n, out.size() - done);
    for (std::size_t i = 0; i < take; ++i) out[done + i] ^= block[i];
    hmac->compute({Bytes(a.data(), n)}, a);  // A(i+1)
  }
  crypto::secure_wipe(a);
  crypto::secure_wipe(block);
}

std::optional<crypto::AeadAlgorithm> gcm_for(std::size_t key_len) {
  switch (key_len) {
    case 16:
      return crypto::AeadAlgorithm::Aes128Gcm;
    case 24:
      return crypto::AeadAlgorithm::Aes192Gcm;
    case 32:
      return crypto::AeadAlgorithm::Aes256Gcm;
  }
  return std::nullopt;
}

crypto::AesBlock block_of(std::span<const std::uint8_t, 16> b) {
  crypto::AesBlock out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

crypto::AeadNonce nonce_of(std::span<const std::uint8_t, 12> n) {
  crypto::AeadNonce out;
  std::copy(n.begin(), n.end(), out.begin());
  return out;
}

}  // namespace

crypto::HmacDigest hmac_digest(Digest digest) {
  switch (digest) {
    case Digest::Sha1:
      return crypto::HmacDigest::Sha1;
    case Digest::Sha224:
      return crypto::HmacDigest::Sha224;
    case Digest::Sha256:
      return crypto::HmacDigest::Sha256;
    case Digest::Sha384:
      return crypto::HmacDigest::Sha384;
    case Digest::Sha512:
      return crypto::HmacDigest::Sha512;
  }
  return crypto::HmacDigest::Sha1;
}

void append_debug(std::string& out, const CryptoError& e) {
  switch (e.kind) {
    case CryptoError::Kind::KeyLength:
      out += fmt::format("KeyLength {{ algorithm: \"{}\", length: {} }}", e.algorithm, e.length);
      return;
    case CryptoError::Kind::BufferTooSmall:
      out += fmt::format("BufferTooSmall {{ need: {}, have: {} }}", e.need, e.have);
      return;
    case CryptoError::Kind::Authentication:
      out += "Authentication";
      return;
    case CryptoError::Kind::Malformed:
      out += "Malformed";
      return;
  }
}

std::size_t digest_size(Digest digest) { return crypto::hmac_size(hmac_digest(digest)); }

crypto::SecretBuffer tls1_prf(std::string_view label, Bytes secret, Bytes seed_a, Bytes seed_b,
                              const std::optional<SessionId>& client_session_id,
                              const std::optional<SessionId>& server_session_id, std::size_t length) {
  std::vector<Bytes> seed{text_bytes(label), seed_a, seed_b};
  if (client_session_id) seed.push_back(*client_session_id);
  if (server_session_id) seed.push_back(*server_session_id);
  // Two halves of ceil(L/2) bytes; for an odd L they share the middle byte.
  const std::size_t half = (secret.size() + 1) / 2;
  crypto::SecretBuffer out(length);
  p_hash_xor(crypto::HmacDigest::Md5, secret.first(half), seed, out.span());
  p_hash_xor(crypto::HmacDigest::Sha1, secret.subspan(secret.size() / 2), seed, out.span());
  return out;
}

KeyBlock derive_key_block(std::span<const std::uint8_t, 48> pre_master,
                          std::span<const std::uint8_t, 32> client_random1,
                          std::span<const std::uint8_t, 32> client_random2,
                          std::span<const std::uint8_t, 32> server_random1,
                          std::span<const std::uint8_t, 32> server_random2, const SessionId& client_session_id,
                          const SessionId& server_session_id) {
  const crypto::SecretBuffer master =
      tls1_prf(kMasterLabel, pre_master, client_random1, server_random1, std::nullopt, std::nullopt, 48);
  const crypto::SecretBuffer expansion = tls1_prf(kExpansionLabel, master.span(), client_random2, server_random2,
                                                  client_session_id, server_session_id, 256);
  KeyBlock block;
  std::memcpy(block.bytes.data(), expansion.data(), block.bytes.size());
  return block;
}

std::vector<std::uint8_t> compute_hmac(Digest digest, Bytes key, std::span<const Bytes> parts) {
  crypto::Hmac hmac;
  hmac.set_key(hmac_digest(digest), key);
  std::vector<std::uint8_t> out(hmac.size());
  hmac.compute(parts, out);
  return out;
}

bool verify_hmac(Digest digest, Bytes key, std::span<const Bytes> parts, Bytes expected) {
  if (expected.size() != digest_size(digest)) return false;
  crypto::Hmac hmac;
  hmac.set_key(hmac_digest(digest), key);
  std::array<std::uint8_t, crypto::Hmac::kMaxSize> mac;
  hmac.compute(parts, mac);
  const bool same = crypto::equal_ct(Bytes(mac.data(), expected.size()), expected);
  crypto::secure_wipe(mac);
  return same;
}

CryptoResult<std::array<std::uint8_t, 16>> aes_gcm_seal(Bytes key, std::span<const std::uint8_t, 12> nonce, Bytes ad,
                                                        MutBytes buffer) {
  const auto alg = gcm_for(key.size());
  if (!alg) return std::unexpected(CryptoError::key_length("AES-GCM", key.size()));
  crypto::Aead aead;
  crypto::AeadTag tag;
  if (!aead.set_key(*alg, key) || !aead.seal_detached(nonce_of(nonce), ad, buffer, tag))
    return std::unexpected(CryptoError::malformed());
  return tag;
}

CryptoResult<void> aes_gcm_open(Bytes key, std::span<const std::uint8_t, 12> nonce, Bytes ad, MutBytes buffer,
                                std::span<const std::uint8_t, 16> tag) {
  const auto alg = gcm_for(key.size());
  if (!alg) return std::unexpected(CryptoError::key_length("AES-GCM", key.size()));
  crypto::Aead aead;
  if (!aead.set_key(*alg, key)) return std::unexpected(CryptoError::malformed());
  crypto::AeadTag expected;
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (!aead.open_detached(nonce_of(nonce), ad, buffer, expected)) return std::unexpected(CryptoError::authentication());
  return {};
}

CryptoResult<void> aes_ctr_apply(Bytes key, std::span<const std::uint8_t, 16> counter, MutBytes buffer) {
  auto aes = crypto::AesCipher::create(crypto::AesCipher::Mode::Ctr, key);
  if (!aes) return std::unexpected(CryptoError::key_length("AES-CTR", key.size()));
  if (!aes->ctr_apply(block_of(counter), buffer, buffer)) return std::unexpected(CryptoError::malformed());
  return {};
}

CryptoResult<std::size_t> aes_cbc_encrypt(Bytes key, std::span<const std::uint8_t, 16> iv, Bytes input,
                                          MutBytes output) {
  const std::size_t padded = input.size() / 16 * 16 + 16;
  if (output.size() < padded) return std::unexpected(CryptoError::buffer_too_small(padded, output.size()));
  auto aes = crypto::AesCipher::create(crypto::AesCipher::Mode::Cbc, key);
  if (!aes) return std::unexpected(CryptoError::key_length("AES-CBC", key.size()));
  if (!input.empty()) std::memmove(output.data(), input.data(), input.size());
  const auto pad = static_cast<std::uint8_t>(padded - input.size());
  std::memset(output.data() + input.size(), pad, pad);
  const MutBytes body = output.first(padded);
  if (!aes->cbc_encrypt(block_of(iv), body, body)) return std::unexpected(CryptoError::malformed());
  return padded;
}

CryptoResult<std::size_t> aes_cbc_decrypt(Bytes key, std::span<const std::uint8_t, 16> iv, Bytes input,
                                          MutBytes output) {
  if (input.empty() || input.size() % 16 != 0) return std::unexpected(CryptoError::malformed());
  if (output.size() < input.size()) return std::unexpected(CryptoError::buffer_too_small(input.size(), output.size()));
  auto aes = crypto::AesCipher::create(crypto::AesCipher::Mode::Cbc, key);
  if (!aes) return std::unexpected(CryptoError::key_length("AES-CBC", key.size()));
  const MutBytes body = output.first(input.size());
  if (!aes->cbc_decrypt(block_of(iv), input, body)) return std::unexpected(CryptoError::malformed());
  // PKCS#7: the last byte n in 1..16 and the n-1 bytes before it equal to
  // n. Checked without an early exit.
  const std::uint8_t n = body.back();
  std::uint8_t bad = static_cast<std::uint8_t>((n == 0) | (n > 16));
  for (std::size_t i = 1; i <= 16; ++i) {
    const std::uint8_t in_pad = static_cast<std::uint8_t>(i <= n);
    bad |= static_cast<std::uint8_t>(in_pad & (body[body.size() - i] != n));
  }
  if (bad) return std::unexpected(CryptoError::malformed());
  return input.size() - n;
}

}  // namespace tarnlink::openvpn
