/*
 * Implements the key derivation that crypto.hpp declares. tls1_prf builds one seed list from the
 * label, the two seed parts and any session ids given, then runs p_hash_xor twice into the same
 * output buffer: MD5 keyed with the first half of the secret, then SHA-1 keyed with the second
 * half. derive_key_block calls tls1_prf twice. The first call yields the 48-byte master secret,
 * and the second uses that secret as its key to expand 256 bytes into a KeyBlock. hmac_digest and
 * digest_size map profile digests onto the crypto module's HMAC names, and append_debug renders a
 * CryptoError.
 */
#include "openvpn/crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/hmac.hpp"

namespace tarnlink::openvpn {
namespace {

constexpr std::string_view kMasterLabel = "OpenVPN master secret";
constexpr std::string_view kExpansionLabel = "OpenVPN key expansion";

// Views the label's characters as bytes without copying, so the seed holds the label text alone,
// with no terminator.
Bytes text_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// P_hash of RFC 2246: XORs `out.size()` bytes of HMAC(secret, A(i) ||
// seed) into `out`, A(0) = seed and A(i) = HMAC(secret, A(i-1)).
void p_hash_xor(crypto::HmacDigest digest, Bytes secret, std::span<const Bytes> seed, MutBytes out) {
  auto hmac = crypto::Hmac::create(digest, secret);
  if (!hmac) std::abort();  // MD5 and SHA-1 are in every OpenSSL build
  // Each round yields n bytes: 16 for MD5 and 20 for SHA-1. A 48-byte output therefore takes three
  // MD5 rounds and three SHA-1 rounds, and the last SHA-1 round uses only 8 of its 20 bytes.
  const std::size_t n = hmac->size();
  std::array<std::uint8_t, crypto::kMaxHmacSize> a{}, block{};
  hmac->compute(seed, a);  // A(1)
  // The first element views `a`, so updating `a` at the end of each round changes what the next
  // round hashes without rebuilding the list.
  std::vector<Bytes> parts{Bytes(a.data(), n)};
  parts.insert(parts.end(), seed.begin(), seed.end());
  for (std::size_t done = 0; done < out.size(); done += n) {
    hmac->compute(parts, block);  // HMAC(A(i) || seed)
    // Trims the last block so `out` is never overrun when its size is not a multiple of n.
    const std::size_t take = std::min(n, out.size() - done);
    for (std::size_t i = 0; i < take; ++i) out[done + i] ^= block[i];
    hmac->compute({Bytes(a.data(), n)}, a);  // A(i+1)
  }
  // A(i) and the blocks come from the secret, so both are wiped before the stack frame is
  // released.
  crypto::secure_wipe(a);
  crypto::secure_wipe(block);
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
  // Reached only by a Digest value outside the enumerators listed in the switch.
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
  // The second half starts at size/2. A 48-byte secret gives two separate 24-byte halves. A
  // 47-byte secret gives half = 24 with the second half starting at byte 23, so byte 23 is used by
  // both.
  p_hash_xor(crypto::HmacDigest::Sha1, secret.subspan(secret.size() / 2), seed, out.span());
  return out;
}

KeyBlock derive_key_block(std::span<const std::uint8_t, 48> pre_master,
                          std::span<const std::uint8_t, 32> client_random1,
                          std::span<const std::uint8_t, 32> client_random2,
                          std::span<const std::uint8_t, 32> server_random1,
                          std::span<const std::uint8_t, 32> server_random2, const SessionId& client_session_id,
                          const SessionId& server_session_id) {
  // The master secret uses the first randoms and no session ids, and is 48 bytes long.
  const crypto::SecretBuffer master =
      tls1_prf(kMasterLabel, pre_master, client_random1, server_random1, std::nullopt, std::nullopt, 48);
  // Asks for exactly 256 bytes, the size of KeyBlock::bytes, so the memcpy below fills the whole
  // block.
  const crypto::SecretBuffer expansion = tls1_prf(kExpansionLabel, master.span(), client_random2, server_random2,
                                                  client_session_id, server_session_id, 256);
  KeyBlock block;
  std::memcpy(block.bytes.data(), expansion.data(), block.bytes.size());
  return block;
}

}  // namespace tarnlink::openvpn
