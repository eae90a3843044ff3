#include "wgengine/handshake.hpp"

#include <cstring>
#include <string_view>

#include "wgengine/messages.hpp"

namespace tarnlink::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

const Hash& initial_chaining() {
  static const Hash c = blake2s({str(kConstruction)});
  return c;
}

const Hash& initial_hash() {
  static const Hash h = blake2s({initial_chaining(), str(kIdentifier)});
  return h;
}

void mix_hash(Hash& h, Bytes data) { h = blake2s({h, data}); }

void kdf1(Hash& c, Bytes input) {
  Hash out[1];
  kdf(c, input, out);
  c = out[0];
  wipe(out[0]);
}

// (C, k) = KDF2(C, input)
void kdf2(Hash& c, Bytes input, Key& k) {
  Hash out[2];
  kdf(c, input, out);
  c = out[0];
  std::memcpy(k.data(), out[1].data(), k.size());
  wipe(out[0]);
  wipe(out[1]);
}

// (C, T, K) = KDF3(C, psk); H = HASH(H || T)
void mix_psk(Hash& c, Hash& h, const Key& psk, Key& k) {
  Hash out[3];
  kdf(c, psk, out);
  c = out[0];
  mix_hash(h, out[1]);
  std::memcpy(k.data(), out[2].data(), k.size());
  for (auto& o : out) wipe(o);
}

void derive_transport(const Hash& c, Key& first, Key& second) {
  Hash out[2];
  kdf(c, {}, out);
  std::memcpy(first.data(), out[0].data(), first.size());
  std::memcpy(second.data(), out[1].data(), second.size());
  wipe(out[0]);
  wipe(out[1]);
}

Key as_key(const std::uint8_t* p) {
  Key k;
  std::memcpy(k.data(), p, k.size());
  return k;
}

struct Wiper {
  Key& k;
  ~Wiper() { wipe(k); }
};

}  // namespace

Timestamp tai64n(std::int64_t unix_nanos) {
  const std::uint64_t secs = 0x400000000000000aULL + static_cast<std::uint64_t>(unix_nanos / 1'000'000'000);
  const std::uint32_t nanos = static_cast<std::uint32_t>(unix_nanos % 1'000'000'000);
  Timestamp ts;
  for (int i = 0; i < 8; ++i) ts[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) ts[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return ts;
}

Error Identity::init(const Key& priv, const Key& peer_pub, const Key* preshared) {
  private_key = priv;
  peer_public = peer_pub;
  if (preshared) psk = *preshared;
  if (!x25519_public(private_key, public_key)) return Error::InvalidPublicKey;
  if (!x25519(private_key, peer_public, static_static)) return Error::InvalidPublicKey;
  initiator_hash = blake2s({initial_hash(), peer_public});
  responder_hash = blake2s({initial_hash(), public_key});
  mac1_send_key = blake2s({str(kLabelMac1), peer_public});
  mac1_recv_key = blake2s({str(kLabelMac1), public_key});
  const Hash ck = blake2s({str(kLabelCookie), peer_public});
  std::memcpy(cookie_key.data(), ck.data(), cookie_key.size());
  return Error::None;
}

Identity::~Identity() {
  wipe(private_key);
  wipe(psk);
  wipe(static_static);
}

void NoiseState::clear() {
  wipe(chaining);
  wipe(hash);
  wipe(ephemeral_private);
  wipe(remote_ephemeral);
  remote_index = 0;
}

Error create_initiation(const Identity& id, std::uint32_t sender_index, const Timestamp& ts, std::uint8_t* msg,
                        NoiseState& st) {
  using namespace msg::init;
  st.clear();
  st.chaining = initial_chaining();
  st.hash = id.initiator_hash;
  st.ephemeral_private = x25519_generate();
  Key eph_pub;
  if (!x25519_public(st.ephemeral_private, eph_pub)) return Error::InvalidPublicKey;

  std::memset(msg, 0, kMac1);
  msg::store32(msg, msg::kInitiation);
  msg::store32(msg + kSender, sender_index);
  std::memcpy(msg + kEphemeral, eph_pub.data(), kKeySize);
  kdf1(st.chaining, eph_pub);
  mix_hash(st.hash, eph_pub);

  Key k, dh;
  Wiper wk{k}, wd{dh};
  if (!x25519(st.ephemeral_private, id.peer_public, dh)) return Error::InvalidPublicKey;
  kdf2(st.chaining, dh, k);
  Aead aead(k);
  if (!aead.seal(0, st.hash, id.public_key, MutBytes(msg + kStatic, kKeySize + kAeadTagSize)))
    return Error::InvalidAeadTag;
  mix_hash(st.hash, Bytes(msg + kStatic, kKeySize + kAeadTagSize));

  kdf2(st.chaining, id.static_static, k);
  aead.set_key(k);
  if (!aead.seal(0, st.hash, ts, MutBytes(msg + kTimestamp, kTimestampSize + kAeadTagSize)))
    return Error::InvalidAeadTag;
  mix_hash(st.hash, Bytes(msg + kTimestamp, kTimestampSize + kAeadTagSize));
  return Error::None;
}

Error consume_initiation(const Identity& id, const std::uint8_t* msg, NoiseState& st) {
  using namespace msg::init;
  st.clear();
  NoiseState s;
  s.chaining = initial_chaining();
  s.hash = id.responder_hash;
  s.remote_index = msg::load32(msg + kSender);
  s.remote_ephemeral = as_key(msg + kEphemeral);
  kdf1(s.chaining, s.remote_ephemeral);
  mix_hash(s.hash, s.remote_ephemeral);

  Key k, dh, peer_static;
  Wiper wk{k}, wd{dh};
  if (!x25519(id.private_key, s.remote_ephemeral, dh)) return Error::InvalidPublicKey;
  kdf2(s.chaining, dh, k);
  Aead aead(k);
  if (!aead.open(0, s.hash, Bytes(msg + kStatic, kKeySize + kAeadTagSize), peer_static)) return Error::InvalidAeadTag;
  mix_hash(s.hash, Bytes(msg + kStatic, kKeySize + kAeadTagSize));
  if (!equal_ct(peer_static, id.peer_public)) return Error::WrongKey;

  kdf2(s.chaining, id.static_static, k);
  aead.set_key(k);
  if (!aead.open(0, s.hash, Bytes(msg + kTimestamp, kTimestampSize + kAeadTagSize), s.timestamp))
    return Error::InvalidAeadTag;
  mix_hash(s.hash, Bytes(msg + kTimestamp, kTimestampSize + kAeadTagSize));
  st = s;
  return Error::None;
}

Error create_response(const Identity& id, NoiseState& st, std::uint32_t sender_index, std::uint8_t* msg,
                      TransportKeys& keys) {
  using namespace msg::resp;
  Key eph_priv = x25519_generate();
  Key eph_pub, dh, k;
  Wiper we{eph_priv}, wd{dh}, wk{k};
  if (!x25519_public(eph_priv, eph_pub)) return Error::InvalidPublicKey;

  std::memset(msg, 0, kMac1);
  msg::store32(msg, msg::kResponse);
  msg::store32(msg + kSender, sender_index);
  msg::store32(msg + kReceiver, st.remote_index);
  std::memcpy(msg + kEphemeral, eph_pub.data(), kKeySize);
  kdf1(st.chaining, eph_pub);
  mix_hash(st.hash, eph_pub);

  if (!x25519(eph_priv, st.remote_ephemeral, dh)) return Error::InvalidPublicKey;
  kdf1(st.chaining, dh);
  if (!x25519(eph_priv, id.peer_public, dh)) return Error::InvalidPublicKey;
  kdf1(st.chaining, dh);
  mix_psk(st.chaining, st.hash, id.psk, k);

  Aead aead(k);
  if (!aead.seal(0, st.hash, {}, MutBytes(msg + kEmpty, kAeadTagSize))) return Error::InvalidAeadTag;
  mix_hash(st.hash, Bytes(msg + kEmpty, kAeadTagSize));
  derive_transport(st.chaining, keys.recv, keys.send);
  st.clear();
  return Error::None;
}

Error consume_response(const Identity& id, const NoiseState& st, const std::uint8_t* msg, TransportKeys& keys) {
  using namespace msg::resp;
  NoiseState s;
  s.chaining = st.chaining;
  s.hash = st.hash;
  const Key remote_eph = as_key(msg + kEphemeral);
  kdf1(s.chaining, remote_eph);
  mix_hash(s.hash, remote_eph);

  Key dh, k;
  Wiper wd{dh}, wk{k};
  if (!x25519(st.ephemeral_private, remote_eph, dh)) return Error::InvalidPublicKey;
  kdf1(s.chaining, dh);
  if (!x25519(id.private_key, remote_eph, dh)) return Error::InvalidPublicKey;
  kdf1(s.chaining, dh);
  mix_psk(s.chaining, s.hash, id.psk, k);

  Aead aead(k);
  std::uint8_t nothing[1];
  if (!aead.open(0, s.hash, Bytes(msg + kEmpty, kAeadTagSize), MutBytes(nothing, 0))) return Error::InvalidAeadTag;
  derive_transport(s.chaining, keys.send, keys.recv);
  return Error::None;
}

}  // namespace tarnlink::wg
