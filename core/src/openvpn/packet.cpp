/*
 * Converts control-channel packets between their struct form and wire bytes under one of three
 * wrappings: plain, tls-auth (an HMAC tag placed after the session id) or tls-crypt (an
 * HMAC-SHA256 tag, then the body under AES-CTR with an IV taken from that tag). make_wrap_mode
 * keys these contexts once from a static key. wrap_control_packet writes the header, an 8-byte
 * stamp from the channel's wrap packet id and time, and the body, then advances the id.
 * unwrap_control_datagram authenticates, asks the channel about replays, parses, checks session
 * ids and counts refusals. body_size and write_body must agree byte for byte, because every buffer
 * is sized exactly and an overrun aborts.
 */
#include "openvpn/packet.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "openvpn/channel.hpp"
#include "openvpn/crypto.hpp"

namespace tarnlink::openvpn {

namespace {

// Prints to stderr and aborts, for states that callers of this file must never produce; no error
// value is returned.
[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "openvpn: %s\n", what);
  std::abort();
}

// The static key is read as consecutive 64-byte slots, so slot index 3 starts at byte 192.
constexpr std::size_t kSlot = 64;
// tls-crypt takes a 32-byte AES key and a 32-byte HMAC-SHA256 key from their slots, and its tag is
// the full 32-byte SHA-256 output.
constexpr std::size_t kCryptKey = 32;
constexpr std::size_t kCryptTag = 32;
// First byte, session id, wrapper packet id and time.
constexpr std::size_t kCryptHeader = 17;

constexpr const char* kCtrFailure = "cannot apply AES-CTR";

// Takes the first length bytes of slot index; the caller picks length as the digest size or the
// key size.
Bytes slot(const StaticKey& key, std::size_t index, std::size_t length) {
  return Bytes(key.key).subspan(index * kSlot, length);
}

// The CTR IV is the leading AesBlock-sized part of the tag, so the tag must be at least that long.
crypto::AesBlock iv_of(Bytes tag) {
  crypto::AesBlock iv;
  std::copy_n(tag.begin(), iv.size(), iv.begin());
  return iv;
}

ControlResult<crypto::Hmac> keyed_hmac(Digest d, Bytes key) {
  auto h = crypto::Hmac::create(hmac_digest(d), key);
  // The error chain goes into ControlError::crypto, so make_wrap_mode can return it unchanged.
  if (!h) return std::unexpected(ControlError::crypto(h.error().chain()));
  return std::move(*h);
}

ControlResult<crypto::AesCipher> keyed_ctr(Bytes key) {
  auto c = crypto::AesCipher::create(crypto::AesCipher::Mode::Ctr, key);
  if (!c) return std::unexpected(ControlError::crypto(c.error().chain()));
  return std::move(*c);
}

// Opcode in the top five bits, key id in the low three: opcode 9 with key id 2 gives 9 << 3 | 2 =
// 74.
std::uint8_t first_byte(const ControlPacket& p) { return static_cast<std::uint8_t>((p.opcode << 3) | (p.key_id & 7)); }

// Reads a packet given as its first byte and session id (`head`, 9 bytes)
// and its body; the two may lie apart.
std::optional<ControlPacket> parse_split(Bytes head, Bytes body) {
  if (head.empty()) return std::nullopt;
  ControlPacket p;
  p.opcode = head[0] >> 3;
  p.key_id = head[0] & 7;
  if (p.opcode < kControlSoftResetV1 || p.opcode > kDataV2) return std::nullopt;
  ByteReader h(head);
  ByteReader b(body);
  std::uint8_t ack_count = 0;
  // head must hold the first byte and the 8-byte session id, and the body must at least hold the
  // ACK count byte.
  if (head.size() < 9 || !h.skip(1) || !h.array(p.session_id) || !b.u8(ack_count)) return std::nullopt;
  if (ack_count > 0) {
    p.acks.resize(ack_count);
    // Each ACK is a big-endian 32-bit packet id, and a non-empty ACK array is followed by the
    // 8-byte remote session id.
    for (auto& ack : p.acks)
      if (!b.u32be(ack)) return std::nullopt;
    SessionId remote;
    if (!b.array(remote)) return std::nullopt;
    p.remote_session_id = remote;
  }
  if (p.opcode == kAckV1) {
    // A pure ACK must acknowledge something and carries no packet id of its own.
    if (ack_count == 0) return std::nullopt;
    return p;  // anything after the remote session id is ignored
  }
  std::uint32_t id = 0;
  // Every other opcode carries a 32-bit packet id; the rest of the body, possibly empty, is copied
  // out as the payload.
  if (!b.u32be(id)) return std::nullopt;
  p.packet_id = id;
  p.payload.assign(b.rest().begin(), b.rest().end());
  return p;
}

std::size_t body_size(const ControlPacket& p) {
  // Mirrors write_body: two ACKs and a 10-byte payload give 1 + 8 + 8 + 4 + 10 = 31 bytes.
  std::size_t n = 1 + 4 * p.acks.size() + (p.acks.empty() ? 0 : 8);
  if (p.opcode != kAckV1) n += 4 + p.payload.size();
  return n;
}

void write_body(ByteWriter& w, const ControlPacket& p) {
  w.u8(static_cast<std::uint8_t>(p.acks.size()));
  for (auto ack : p.acks) w.u32be(ack);
  if (!p.acks.empty()) {
    // The caller builds the packet, so a missing field aborts instead of becoming an error.
    if (!p.remote_session_id) programming_error("an ACK array always carries the remote session id");
    w.bytes(*p.remote_session_id);
  }
  if (p.opcode != kAckV1) {
    if (!p.packet_id) programming_error("a non-ACK control packet always has a packet id");
    w.u32be(*p.packet_id);
    w.bytes(p.payload);
  }
}

// Reads a datagram: authenticated and checked for a replay first when it
// is wrapped.
ControlResult<ControlPacket> unwrap_packet(ControlChannel& channel, Bytes d) {
  std::optional<ControlPacket> packet;
  if (std::holds_alternative<WrapMode::Plain>(channel.wrap.mode)) {
    packet = parse_control_packet(d);
  } else if (auto* auth = std::get_if<WrapMode::TlsAuth>(&channel.wrap.mode)) {
    const std::size_t h = digest_size(auth->digest);
    // Layout is a 9-byte head, an h-byte tag, the 8-byte stamp, then the body; with SHA-1 (h = 20)
    // at least 37 bytes are needed.
    if (d.size() < h + 17) return std::unexpected(ControlError::malformed());
    const Bytes head = d.first(9), tag = d.subspan(9, h), stamp = d.subspan(9 + h, 8), body = d.subspan(17 + h);
    // Verified over stamp, head and body in the order wrap_control_packet hashes them, and only an
    // authenticated datagram reaches the replay check.
    if (!auth->in_hmac.verify({stamp, head, body}, tag)) return std::unexpected(ControlError::authentication());
    if (auto fresh = channel.check_server_replay(head, stamp); !fresh) return std::unexpected(fresh.error());
    packet = parse_split(head, body);
  } else {
    auto& crypt = std::get<WrapMode::TlsCrypt>(channel.wrap.mode);
    // A 17-byte clear header (first byte, session id, stamp), the 32-byte tag, then the encrypted
    // body.
    if (d.size() < kCryptHeader + kCryptTag) return std::unexpected(ControlError::malformed());
    const Bytes header = d.first(kCryptHeader), tag = d.subspan(kCryptHeader, kCryptTag);
    std::vector<std::uint8_t> body(d.size() - kCryptHeader - kCryptTag);
    // The tag covers the plaintext, so the body is decrypted into a copy first and verified
    // afterwards.
    if (!crypt.in_cipher.ctr_apply(iv_of(tag), d.subspan(kCryptHeader + kCryptTag), body))
      return std::unexpected(ControlError::crypto(kCtrFailure));
    if (!crypt.in_hmac.verify({header, Bytes(body)}, tag)) return std::unexpected(ControlError::authentication());
    if (auto fresh = channel.check_server_replay(header.first(9), header.subspan(9, 8)); !fresh)
      return std::unexpected(fresh.error());
    packet = parse_split(header.first(9), body);
  }
  // A datagram that authenticates but does not parse is still reported as Malformed.
  if (!packet) return std::unexpected(ControlError::malformed());
  return std::move(*packet);
}

}  // namespace

std::string_view ControlError::text() const {
  switch (kind_) {
    case Kind::Malformed:
      return "malformed control packet";
    case Kind::Authentication:
      return "control packet failed authentication";
    case Kind::UnknownSession:
      return "control packet acknowledges an unknown session";
    case Kind::Crypto:
      // Holds the text passed to ControlError::crypto, such as kCtrFailure or an error chain.
      return crypto_text_;
    case Kind::Replay:
      return "control packet is a replay or too old";
  }
  return "control packet error";
}

ControlResult<WrapMode> make_wrap_mode(const std::optional<std::pair<TlsWrap, StaticKey>>& key,
                                       std::optional<Digest> digest) {
  if (!key) return WrapMode{WrapMode::Plain{}};
  const auto& [kind, sk] = *key;
  if (kind == TlsWrap::Auth) {
    // tls-auth defaults to SHA-1, and each HMAC key is the first h bytes of its slot.
    const Digest d = digest.value_or(Digest::Sha1);
    const std::size_t h = digest_size(d);
    // Direction 0 sends with HMAC slot 0 and receives with slot 1; 1 the
    // other way round; without direction both ways use slot 0.
    const std::size_t out_slot = sk.direction == 1 ? 3 : 1;
    const std::size_t in_slot = sk.direction == 0 ? 3 : 1;
    auto out = keyed_hmac(d, slot(sk, out_slot, h));
    auto in = keyed_hmac(d, slot(sk, in_slot, h));
    if (!out || !in) return std::unexpected(out ? in.error() : out.error());
    return WrapMode{WrapMode::TlsAuth{std::move(*out), std::move(*in), d}};
  }
  // tls-crypt needs a direction, and direction 1 swaps the outbound and inbound slots (ciphers 0
  // and 2, HMACs 1 and 3).
  if (!sk.direction) return std::unexpected(ControlError::malformed());
  const bool inverse = *sk.direction == 1;
  auto out_cipher = keyed_ctr(slot(sk, inverse ? 2 : 0, kCryptKey));
  auto in_cipher = keyed_ctr(slot(sk, inverse ? 0 : 2, kCryptKey));
  auto out_hmac = keyed_hmac(Digest::Sha256, slot(sk, inverse ? 3 : 1, kCryptKey));
  auto in_hmac = keyed_hmac(Digest::Sha256, slot(sk, inverse ? 1 : 3, kCryptKey));
  // All four contexts are built before any check, and the first failure in this order is the one
  // returned.
  if (!out_cipher) return std::unexpected(out_cipher.error());
  if (!in_cipher) return std::unexpected(in_cipher.error());
  if (!out_hmac) return std::unexpected(out_hmac.error());
  if (!in_hmac) return std::unexpected(in_hmac.error());
  return WrapMode{
      WrapMode::TlsCrypt{std::move(*out_cipher), std::move(*in_cipher), std::move(*out_hmac), std::move(*in_hmac)}};
}

std::optional<ControlPacket> parse_control_packet(Bytes data) {
  if (data.empty()) return std::nullopt;
  if (data.size() < 9) {
    // Still refuse a bad opcode first; the length check comes after it.
    return parse_split(data, {});
  }
  // Splits after the session id so parse_split reads a plain datagram the same way as a wrapped
  // one.
  return parse_split(data.first(9), data.subspan(9));
}

namespace {

// The buffers are sized for the packet in advance: a write that does not
// fit is a fault of this file.
void check_written(const ByteWriter& w) {
  if (!w.ok()) programming_error("a control packet overran the buffer sized for it");
}

}  // namespace

std::vector<std::uint8_t> serialize_control_packet(const ControlPacket& packet) {
  // The body only, without the first byte or the session id.
  std::vector<std::uint8_t> out(body_size(packet));
  ByteWriter w(out);
  write_body(w, packet);
  check_written(w);
  return out;
}

ControlResult<std::vector<std::uint8_t>> wrap_control_packet(ControlChannel& channel, const ControlPacket& packet) {
  const std::uint8_t b = first_byte(packet);
  const std::size_t body = body_size(packet);
  std::vector<std::uint8_t> out;
  if (std::holds_alternative<WrapMode::Plain>(channel.wrap.mode)) {
    out.resize(9 + body);
    ByteWriter w(out);
    w.u8(b);
    w.bytes(packet.session_id);
    write_body(w, packet);
    check_written(w);
    return out;
  }

  // The stamp is the wrap packet id, then the time, both big-endian; the id only moves at the end,
  // after a successful wrap.
  std::array<std::uint8_t, 8> stamp;
  {
    ByteWriter w(stamp);
    w.u32be(channel.wrap_packet_id());
    w.u32be(channel.wrap_time());
    check_written(w);
  }
  if (auto* auth = std::get_if<WrapMode::TlsAuth>(&channel.wrap.mode)) {
    // b, sid, tag, p, t, body; the tag covers p, t, b, sid, body.
    const std::size_t h = digest_size(auth->digest);
    out.resize(17 + h + body);
    ByteWriter w(out);
    w.u8(b);
    w.bytes(packet.session_id);
    MutBytes tag;
    // reserve keeps the tag's place in the buffer, to be filled once the rest is written.
    w.reserve(h, tag);
    w.bytes(stamp);
    write_body(w, packet);
    check_written(w);
    const Bytes all(out);
    // The HMAC input is stamp, then first byte and session id, then body, which is not the order
    // they lie in the datagram; it matches the verify call in unwrap_packet.
    auth->out_hmac.compute({stamp, all.first(9), all.subspan(17 + h)}, tag);
  } else {
    // b, sid, p, t, tag, body encrypted under the tag's first 16 bytes.
    auto& crypt = std::get<WrapMode::TlsCrypt>(channel.wrap.mode);
    out.resize(kCryptHeader + kCryptTag + body);
    ByteWriter w(out);
    w.u8(b);
    w.bytes(packet.session_id);
    w.bytes(stamp);
    MutBytes tag;
    w.reserve(kCryptTag, tag);
    write_body(w, packet);
    check_written(w);
    const MutBytes all(out);
    const MutBytes plain = all.subspan(kCryptHeader + kCryptTag);
    // The tag covers the 17-byte header and the plaintext, and then the body is encrypted in place
    // under an IV drawn from that tag.
    crypt.out_hmac.compute({Bytes(all.first(kCryptHeader)), Bytes(plain)}, tag);
    if (!crypt.out_cipher.ctr_apply(iv_of(tag), plain, plain))
      return std::unexpected(ControlError::crypto(kCtrFailure));
  }
  // A CTR failure returns above, so the id is not advanced and the next wrap uses it again.
  channel.advance_wrap_packet_id();
  return out;
}

ControlResult<ControlPacket> unwrap_control_datagram(ControlChannel& channel, Bytes datagram) {
  auto packet = unwrap_packet(channel, datagram);
  if (packet) {
    // Once the server's session is known, only its packets count; a new
    // hard reset is left to the session engine, which knows what it means.
    const bool foreign = channel.remote_session_id() && packet->session_id != *channel.remote_session_id() &&
                         packet->opcode != kControlHardResetServerV2;
    // An ACK must name this side's local session id; one naming any other session is refused as an
    // unknown session.
    const bool stray_ack = !packet->acks.empty() && packet->remote_session_id != channel.local_session_id();
    if (foreign || stray_ack) packet = std::unexpected(ControlError::unknown_session());
  }
  if (!packet) {
    // Each refusal, including the session checks above, is counted on the channel before it is
    // returned.
    channel.count_rejection(packet.error());
    return packet;
  }
  if (!packet->acks.empty()) {
    // Only accepted packets pass their ACKs to drop_acknowledged and record which session
    // acknowledged.
    drop_acknowledged(channel, packet->key_id, packet->acks);
    channel.note_acknowledgement_from(packet->session_id);
  }
  return packet;
}

}  // namespace tarnlink::openvpn
