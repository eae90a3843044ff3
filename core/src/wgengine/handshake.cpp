/*
 * Runs the two-message Noise_IKpsk2 exchange over a chaining key C and a transcript hash H kept in
 * NoiseState. The initiator's create_initiation leaves C, H and its ephemeral private key in the
 * state for consume_response. The responder's consume_initiation fills a state that
 * create_response finishes into transport keys. Both ends derive mirrored send and receive keys.
 * Each public value or ciphertext is mixed into H, each Diffie-Hellman result into C, and scratch
 * keys and KDF outputs are wiped before returning.
 */
#include "wgengine/handshake.hpp"

#include <cstring>
#include <string_view>

#include "crypto/aead.hpp"

namespace tarnlink::wg {
namespace {

using crypto::secure_wipe;

// Protocol strings hashed into the starting C and H and into the mac1 and cookie keys; both peers
// must use identical bytes or nothing verifies.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Function-local static: hashed once on first use and shared afterwards.
const Hash& initial_chaining() {
  static const Hash c = blake2s({str(kConstruction)});
  return c;
}

// Depends on initial_chaining, so H starts as HASH(C || identifier).
const Hash& initial_hash() {
  static const Hash h = blake2s({initial_chaining(), str(kIdentifier)});
  return h;
}

// H = HASH(H || data); H is the AEAD's associated data, so both peers must mix the same values in
// the same order.
void mix_hash(Hash& h, Bytes data) { h = blake2s({h, data}); }

void kdf1(Hash& c, Bytes input) {
  Hash out[1];
  kdf(c, input, out);
  c = out[0];
  secure_wipe(out[0]);
}

// (C, k) = KDF2(C, input)
void kdf2(Hash& c, Bytes input, Key& k) {
  Hash out[2];
  kdf(c, input, out);
  c = out[0];
  std::memcpy(k.data(), out[1].data(), k.size());
  secure_wipe(out[0]);
  secure_wipe(out[1]);
}

// (C, T, K) = KDF3(C, psk); H = HASH(H || T)
void mix_psk(Hash& c, Hash& h, const Key& psk, Key& k) {
  Hash out[3];
  kdf(c, psk, out);
  c = out[0];
  mix_hash(h, out[1]);
  std::memcpy(k.data(), out[2].data(), k.size());
  for (auto& o : out) secure_wipe(o);
}

// Splits the final C with empty input; the first output is the initiator's sending key, so
// create_response stores it as recv and consume_response as send.
void derive_transport(const Hash& c, Key& first, Key& second) {
  Hash out[2];
  kdf(c, {}, out);
  std::memcpy(first.data(), out[0].data(), first.size());
  std::memcpy(second.data(), out[1].data(), second.size());
  secure_wipe(out[0]);
  secure_wipe(out[1]);
}

// Copies up to 32 bytes, leaving the rest zero for a shorter view; parsed ephemerals are exactly
// 32 bytes.
Key as_key(Bytes b) {
  Key k{};
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}

// The handshake's AEAD: ChaCha20-Poly1305 under a fresh key with a zero
// nonce.
crypto::Aead aead_for(const Key& k) {
  crypto::Aead a;
  a.set_key(crypto::AeadAlgorithm::ChaCha20Poly1305, k);
  return a;
}

// Each handshake key seals or opens exactly one message before being replaced, which is why the
// nonce stays zero.
const crypto::AeadNonce kZeroNonce{};

// Wipes the referenced key when the scope ends, so each early error return also clears it.
struct Wiper {
  Key& k;
  ~Wiper() { secure_wipe(k); }
};

}  // namespace

Timestamp tai64n(std::int64_t unix_nanos) {
  // Eight big-endian bytes of offset seconds, then four of nanoseconds: 12 bytes in all.
  const std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(unix_nanos / 1'000'000'000);
  const std::uint32_t nanos = static_cast<std::uint32_t>(unix_nanos % 1'000'000'000);
  Timestamp ts;
  ByteWriter w(ts);
  w.u64be(secs);
  w.u32be(nanos);
  return ts;
}

// Leaves psk unchanged (zeros by default) when preshared is null; static_static is computed once
// here because both handshake directions reuse it.
std::optional<EngineError> Identity::init(const Key& priv, const Key& peer_pub, const Key* preshared) {
  private_key = priv;
  peer_public = peer_pub;
  if (preshared) psk = *preshared;
  if (!x25519_public(private_key, public_key)) return EngineError::InvalidPublicKey;
  if (!x25519(private_key, peer_public, static_static)) return EngineError::InvalidPublicKey;
  // The initiator mixes the peer's key and the responder its own, so both start message one from
  // the same H.
  initiator_hash = blake2s({initial_hash(), peer_public});
  responder_hash = blake2s({initial_hash(), public_key});
  // Our send key hashes the peer's public key and our receive key hashes ours, so each side's send
  // key equals the other's receive key.
  mac1_send_key = blake2s({str(kLabelMac1), peer_public});
  mac1_recv_key = blake2s({str(kLabelMac1), public_key});
  const Hash ck = blake2s({str(kLabelCookie), peer_public});
  std::memcpy(cookie_key.data(), ck.data(), cookie_key.size());
  return std::nullopt;
}

Identity::~Identity() {
  secure_wipe(private_key);
  secure_wipe(psk);
  secure_wipe(static_static);
}

void NoiseState::clear() {
  secure_wipe(chaining);
  secure_wipe(hash);
  secure_wipe(ephemeral_private);
  secure_wipe(remote_ephemeral);
  remote_index = 0;
}

std::optional<EngineError> create_initiation(const Identity& id, std::uint32_t sender_index, const Timestamp& ts,
                                             ByteWriter& out, NoiseState& st) {
  // On success st keeps C, H and the ephemeral private key that consume_response needs.
  st.clear();
  st.chaining = initial_chaining();
  st.hash = id.initiator_hash;
  st.ephemeral_private = x25519_generate();
  Key eph_pub;
  if (!x25519_public(st.ephemeral_private, eph_pub)) return EngineError::InvalidPublicKey;

  // Everything is written or reserved before any cryptography, so a short buffer fails first; the
  // seals later fill the reserved spans in place, giving 4+4+32+48+28 = 116 bytes.
  MutBytes sealed_static, sealed_ts;
  out.u32le(msg::kInitiation);
  out.u32le(sender_index);
  out.bytes(eph_pub);
  out.reserve(kKeySize + msg::kTag, sealed_static);
  out.reserve(kTimestampSize + msg::kTag, sealed_ts);
  if (!out.ok()) return EngineError::DestinationBufferTooSmall;
  kdf1(st.chaining, eph_pub);
  mix_hash(st.hash, eph_pub);

  Key k, dh;
  Wiper wk{k}, wd{dh};
  if (!x25519(st.ephemeral_private, id.peer_public, dh)) return EngineError::InvalidPublicKey;
  kdf2(st.chaining, dh, k);
  crypto::Aead aead = aead_for(k);
  if (!aead.seal(kZeroNonce, st.hash, id.public_key, sealed_static)) return EngineError::InvalidAeadTag;
  mix_hash(st.hash, sealed_static);

  kdf2(st.chaining, id.static_static, k);
  aead = aead_for(k);
  if (!aead.seal(kZeroNonce, st.hash, ts, sealed_ts)) return EngineError::InvalidAeadTag;
  mix_hash(st.hash, sealed_ts);
  return std::nullopt;
}

std::optional<EngineError> consume_initiation(const Identity& id, const msg::Initiation& m, NoiseState& st) {
  // Works on a local state and copies it into st only after every check passes, so a rejected
  // initiation leaves st cleared.
  st.clear();
  NoiseState s;
  s.chaining = initial_chaining();
  s.hash = id.responder_hash;
  s.remote_index = m.sender;
  s.remote_ephemeral = as_key(m.ephemeral);
  kdf1(s.chaining, s.remote_ephemeral);
  mix_hash(s.hash, s.remote_ephemeral);

  Key k, dh, peer_static;
  Wiper wk{k}, wd{dh};
  if (!x25519(id.private_key, s.remote_ephemeral, dh)) return EngineError::InvalidPublicKey;
  kdf2(s.chaining, dh, k);
  crypto::Aead aead = aead_for(k);
  if (!aead.open(kZeroNonce, s.hash, m.sealed_static, peer_static)) return EngineError::InvalidAeadTag;
  mix_hash(s.hash, m.sealed_static);
  // Constant-time check that the decrypted static key is the configured peer's.
  if (!crypto::equal_ct(peer_static, id.peer_public)) return EngineError::WrongKey;

  kdf2(s.chaining, id.static_static, k);
  aead = aead_for(k);
  // The timestamp is only decrypted into the state; judging its freshness is left to the caller.
  if (!aead.open(kZeroNonce, s.hash, m.sealed_timestamp, s.timestamp)) return EngineError::InvalidAeadTag;
  mix_hash(s.hash, m.sealed_timestamp);
  st = s;
  return std::nullopt;
}

// Message layout: 4+4+4+32+16 = 60 bytes before mac1, the 16 being the tag over an empty payload.
std::optional<EngineError> create_response(const Identity& id, NoiseState& st, std::uint32_t sender_index,
                                           ByteWriter& out, TransportKeys& keys) {
  Key eph_priv = x25519_generate();
  Key eph_pub, dh, k;
  Wiper we{eph_priv}, wd{dh}, wk{k};
  if (!x25519_public(eph_priv, eph_pub)) return EngineError::InvalidPublicKey;

  MutBytes sealed_empty;
  out.u32le(msg::kResponse);
  out.u32le(sender_index);
  out.u32le(st.remote_index);
  out.bytes(eph_pub);
  out.reserve(msg::kTag, sealed_empty);
  if (!out.ok()) return EngineError::DestinationBufferTooSmall;
  kdf1(st.chaining, eph_pub);
  mix_hash(st.hash, eph_pub);

  // DH order must match consume_response: ephemeral-ephemeral first, then our ephemeral with the
  // peer's static key.
  if (!x25519(eph_priv, st.remote_ephemeral, dh)) return EngineError::InvalidPublicKey;
  kdf1(st.chaining, dh);
  if (!x25519(eph_priv, id.peer_public, dh)) return EngineError::InvalidPublicKey;
  kdf1(st.chaining, dh);
  // The psk is mixed even when it is all zeros, as the other peer does.
  mix_psk(st.chaining, st.hash, id.psk, k);

  crypto::Aead aead = aead_for(k);
  if (!aead.seal(kZeroNonce, st.hash, {}, sealed_empty)) return EngineError::InvalidAeadTag;
  mix_hash(st.hash, sealed_empty);
  derive_transport(st.chaining, keys.recv, keys.send);
  st.clear();
  return std::nullopt;
}

std::optional<EngineError> consume_response(const Identity& id, const NoiseState& st, const msg::Response& m,
                                            TransportKeys& keys) {
  // Advances copies of C and H, so st survives a rejected response and a later genuine one can
  // still be consumed.
  NoiseState s;
  s.chaining = st.chaining;
  s.hash = st.hash;
  const Key remote_eph = as_key(m.ephemeral);
  kdf1(s.chaining, remote_eph);
  mix_hash(s.hash, remote_eph);

  Key dh, k;
  Wiper wd{dh}, wk{k};
  if (!x25519(st.ephemeral_private, remote_eph, dh)) return EngineError::InvalidPublicKey;
  kdf1(s.chaining, dh);
  if (!x25519(id.private_key, remote_eph, dh)) return EngineError::InvalidPublicKey;
  kdf1(s.chaining, dh);
  mix_psk(s.chaining, s.hash, id.psk, k);

  crypto::Aead aead = aead_for(k);
  // Success only proves both sides derived the same key; H is not mixed afterwards since nothing
  // reads it later.
  if (!aead.open(kZeroNonce, s.hash, m.sealed_empty, {})) return EngineError::InvalidAeadTag;
  derive_transport(s.chaining, keys.send, keys.recv);
  return std::nullopt;
}

}  // namespace tarnlink::wg
