/*
 * Seals outgoing packets and opens incoming ones on the OpenVPN data channel. new_data_channel
 * splits a KeyBlock's four 64-byte slots into keyed contexts, held on the heap in DataChannelKeys,
 * and records the framing, the peer id and an MSS limit derived from the MTU. seal_data_packet
 * numbers each payload, frames it for the compression mode, lowers the MSS of an IPv4 TCP SYN, and
 * protects it with AES-GCM or with AES-CBC plus HMAC. open_data_packet reverses this, checking the
 * peer id, authentication, padding, the packet id limit and replay, then strips the framing and
 * drops keepalive pings. Both write into a buffer the caller supplies; open returns where the
 * packet lies in that buffer instead of copying it.
 */
#include "openvpn/dataplane.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/debug.hpp"
#include "crypto/aead.hpp"
#include "openvpn/crypto.hpp"
#include "crypto/cipher.hpp"
#include "crypto/memory.hpp"
#include "crypto/random.hpp"
#include "crypto/hmac.hpp"
#include "log/log.hpp"

namespace tarnlink::openvpn {

namespace {

constexpr std::string_view kLogTarget = "tarnlink_core::openvpn::dataplane";

// The GCM tag length; on the wire the tag sits right after the packet id.
constexpr std::size_t kTagLen = 16;
// The AES block size, which is also the length of the CBC IV and the unit of CBC padding.
constexpr std::size_t kCbcBlock = 16;
// The width of the packet id on the wire; the same 4 bytes also begin the GCM nonce.
constexpr std::size_t kPacketIdLen = 4;

bool is_gcm(Cipher c) { return c == Cipher::Aes128Gcm || c == Cipher::Aes192Gcm || c == Cipher::Aes256Gcm; }

std::size_t cipher_key_len(Cipher c) {
  switch (c) {
    case Cipher::Aes128Cbc:
    case Cipher::Aes128Gcm:
      return 16;
    case Cipher::Aes192Cbc:
    case Cipher::Aes192Gcm:
      return 24;
    case Cipher::Aes256Cbc:
    case Cipher::Aes256Gcm:
      return 32;
  }
  return 32;
}

// A DATA_V2 header is the opcode/key byte plus a 3-byte peer id; every other opcode has only the
// 1-byte header.
std::size_t header_len(std::uint8_t opcode) { return opcode == kDataV2 ? 4 : 1; }

// The GCM nonce: the packet id's 4 bytes, then the direction's implicit IV.
crypto::AeadNonce gcm_nonce(Bytes packet_id, const std::array<std::uint8_t, 8>& implicit_iv) {
  crypto::AeadNonce n;
  std::copy_n(packet_id.begin(), kPacketIdLen, n.begin());
  std::copy(implicit_iv.begin(), implicit_iv.end(), n.begin() + kPacketIdLen);
  return n;
}

// Where the payload copy starts within the framed region, and whether the
// region gains a byte at its end (the swapped first byte).
struct FramingPlan {
  std::size_t prefix = 0;
  bool swap = false;
};

// For CompressV2, the 0x50 0x00 escape is added only when the payload itself begins with 0x50.
// strip_compression_framing treats any other first byte as unframed, so a payload that starts with
// 0x50 would otherwise be misread.
FramingPlan plan_framing(FramingMode framing, std::uint8_t first) {
  switch (framing) {
    case FramingMode::Disabled:
      return {};
    case FramingMode::CompLzo:
    case FramingMode::CompressPrepend:
      // One marker byte goes before the payload; frame_payload writes it as 0xFA.
      return {1, false};
    case FramingMode::CompressSwap:
      // Nothing is placed before the payload; instead the region grows by one byte at its end.
      return {0, true};
    case FramingMode::CompressV2:
      return {first == 0x50 ? 2u : 0u, false};
  }
  return {};
}

// Copies the payload into `region`, clamps its MSS and frames it in place.
// `region` must hold the payload plus two bytes. Returns the framed length.
std::size_t frame_payload(const DataChannel& ch, Bytes payload, std::uint8_t* region) {
  // Reads payload[0], so the payload must not be empty; seal_data_packet refuses an empty payload
  // before it frames anything.
  const FramingPlan plan = plan_framing(ch.framing, payload[0]);
  std::memcpy(region + plan.prefix, payload.data(), payload.size());
  // The clamp runs on the copy before any marker is written, and before the swap moves byte 0, so
  // the IP header is still intact at region + prefix.
  clamp_tcp_mss(MutBytes(region + plan.prefix, payload.size()), ch.mss_limit);
  if (plan.swap) {
    // 0xFB, then bytes 1.., then byte 0: byte 0 moves to the end and the
    // marker takes its place.
    region[payload.size()] = region[0];
    region[0] = 0xFB;
    return payload.size() + 1;
  }
  if (plan.prefix == 1) region[0] = 0xFA;
  if (plan.prefix == 2) {
    region[0] = 0x50;
    region[1] = 0x00;
  }
  return payload.size() + plan.prefix;
}

}  // namespace

// The keyed contexts of both directions, made once per channel: AES-GCM or
// AES-CBC with its key schedule done, HMAC with its pads absorbed, the
// implicit IVs, and a stock of random CBC IVs drawn from the generator in
// one request and handed out one per packet.
struct DataChannelKeys {
  crypto::Aead out_gcm, in_gcm;
  crypto::AesCipher out_cbc, in_cbc;
  crypto::Hmac out_mac, in_mac;
  std::array<std::uint8_t, 8> out_implicit_iv{}, in_implicit_iv{};
  // Holds 256 IVs of 16 bytes each. Because 4096 is a multiple of 16, no bytes are left over at a
  // refill.
  std::array<std::uint8_t, 4096> iv_stock{};
  // Starts as if the stock were used up, so the first call to next_iv fills it.
  std::size_t iv_used = sizeof iv_stock;

  ~DataChannelKeys() {
    crypto::secure_wipe(out_implicit_iv);
    crypto::secure_wipe(in_implicit_iv);
    crypto::secure_wipe(iv_stock);
  }

  // A fresh random IV; false when the generator fails.
  bool next_iv(MutBytes iv) {
    // Refills the whole stock only when too few unused bytes remain. Handing out each byte once
    // means no IV repeats within one stock.
    if (iv_used + iv.size() > iv_stock.size()) {
      if (!crypto::try_random_bytes(iv_stock)) return false;
      iv_used = 0;
    }
    std::memcpy(iv.data(), iv_stock.data() + iv_used, iv.size());
    iv_used += iv.size();
    return true;
  }
};

std::string_view to_name(DataError::Kind kind) {
  switch (kind) {
    case DataError::Kind::PacketIdExhausted:
      return "PacketIdExhausted";
    case DataError::Kind::Truncated:
      return "Truncated";
    case DataError::Kind::PeerIdMismatch:
      return "PeerIdMismatch";
    case DataError::Kind::Replay:
      return "Replay";
    case DataError::Kind::Compressed:
      return "Compressed";
    case DataError::Kind::Crypto:
      return "Crypto";
  }
  // Reached only by a Kind value outside the listed enumerators.
  return "Unknown";
}

// PeerIdMismatch shows both ids, Crypto wraps the CryptoError's own debug form, and every other
// kind prints just its name.
void append_debug(std::string& out, const DataError& error) {
  switch (error.kind()) {
    case DataError::Kind::PeerIdMismatch:
      DebugStruct(out, "PeerIdMismatch").field("expected", error.expected()).field("actual", error.actual()).finish();
      return;
    case DataError::Kind::Crypto:
      out.append("Crypto(");
      debug_append(out, error.crypto_error());
      out.push_back(')');
      return;
    default:
      out.append(to_name(error.kind()));
  }
}

// Returns true when the packet must be dropped. Id 0 is refused without consulting the window,
// because the || short-circuits; any other id is dropped when the window does not accept it.
bool check_replay(ReplayWindow& w, std::uint32_t id) { return id == 0 || !w.accept(id); }

// Returns the payload's offset and length within `payload` instead of a copy. The swap is undone
// in place by moving the last byte back to the front, so the slice keeps offset 0 and loses one
// byte.
DataResult<PacketSlice> strip_compression_framing(FramingMode framing, MutBytes payload) {
  const std::size_t n = payload.size();
  if (framing == FramingMode::Disabled) return PacketSlice{0, n};
  if (n == 0) return std::unexpected(DataError::truncated());
  const std::uint8_t first = payload[0];
  // Only a first byte of 0x50 starts CompressV2 framing, and the only second byte accepted is
  // 0x00; any other second byte is reported as a compressed packet.
  if (framing == FramingMode::CompressV2) {
    if (first != 0x50) return PacketSlice{0, n};
    if (n == 1) return std::unexpected(DataError::truncated());
    if (payload[1] != 0x00) return std::unexpected(DataError::compressed());
    return PacketSlice{2, n - 2};
  }
  // The other modes share a one-byte marker: 0x66 is refused as compressed, 0xFA is a prefix, 0xFB
  // is a swap, and any other byte means the payload passes unchanged.
  switch (first) {
    case 0x66:
      return std::unexpected(DataError::compressed());
    case 0xFA:
      return PacketSlice{1, n - 1};
    case 0xFB:
      payload[0] = payload[n - 1];
      return PacketSlice{0, n - 1};
    default:
      return PacketSlice{0, n};
  }
}

// 40 bytes is the smallest IPv4 header plus the smallest TCP header. Bytes 6 and 7 hold the 13-bit
// fragment offset, and p[ihl + 13] is the TCP flags byte; with a 20-byte IP header that byte is
// 33.
bool is_ipv4_tcp_syn(Bytes p) {
  // Version 4, protocol 6 and a fragment offset of 0 (a later fragment
  // carries user data where a TCP header would sit, never a header of its
  // own); then the SYN bit of the TCP flags, behind the header's length.
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || (p[6] & 0x1F) != 0 || p[7] != 0) return false;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  return ihl >= 20 && ihl + 14 <= p.size() && (p[ihl + 13] & 0x02) != 0;
}

void clamp_tcp_mss(MutBytes packet, std::uint16_t limit) {
  if (!is_ipv4_tcp_syn(packet)) return;
  // The IPv4 header: version and length, then the protocol at offset 9.
  // A non-first fragment (fragment offset other than 0) carries user data
  // where a TCP header would sit, never a header of its own.
  ByteReader ip(packet);
  std::uint8_t version_ihl = 0, protocol = 0;
  std::uint16_t fragment = 0;
  // Repeats the checks of is_ipv4_tcp_syn with bounds-checked readers, which also pick up the
  // values needed below.
  if (packet.size() < 20 || !ip.u8(version_ihl) || (version_ihl >> 4) != 4 || !ip.skip(5) || !ip.u16be(fragment) ||
      (fragment & 0x1FFFu) != 0 || !ip.skip(1) || !ip.u8(protocol) || protocol != 6)
    return;
  const std::size_t ihl = std::size_t{version_ihl & 0x0Fu} * 4;
  // The TCP header: a SYN, its checksum, and its options.
  ByteReader tcp(packet);
  std::uint8_t data_offset = 0, flags = 0;
  std::uint16_t checksum = 0;
  // Skipping ihl + 12 bytes lands on the data offset byte. The flags byte follows, then the 2-byte
  // window is skipped, then the checksum at ihl + 16 is read.
  if (ihl < 20 || !tcp.skip(ihl + 12) || !tcp.u8(data_offset) || !tcp.u8(flags) || !tcp.skip(2) ||
      !tcp.u16be(checksum) || (flags & 0x02) == 0)
    return;
  // The upper nibble counts 32-bit words. For example, 0x60 gives 24 bytes, which leaves 4 bytes
  // of options.
  const std::size_t tcp_header_len = (std::size_t{data_offset} >> 4) * 4;
  ByteReader options;
  // skip(2) steps over the urgent pointer, so `options` holds exactly the bytes between the fixed
  // 20-byte header and the data.
  if (tcp_header_len < 20 || !tcp.skip(2) || !tcp.sub(tcp_header_len - 20, options)) return;
  // Kind 0 ends the list and kind 1 is a single-byte NOP. Every other kind has a length byte that
  // counts the kind and length bytes themselves, and a length under 2 or one that runs past the
  // options stops the scan.
  while (!options.empty()) {
    std::uint8_t kind = 0, len = 0;
    (void)options.u8(kind);
    if (kind == 0) return;
    if (kind == 1) continue;
    ByteReader option;
    if (!options.u8(len) || len < 2 || !options.sub(len - 2, option)) return;
    std::uint16_t mss = 0;
    // Only an MSS option (kind 2, length 4) is read; every other option is skipped whole.
    if (kind != 2 || len != 4 || !option.u16be(mss)) continue;
    // The MSS is only ever lowered, never raised.
    if (mss <= limit) return;
    // RFC 1624, equation 3: HC' = ~(~HC + ~m + m').
    std::uint32_t sum = std::uint32_t{limit} + static_cast<std::uint16_t>(~checksum) + static_cast<std::uint16_t>(~mss);
    // The three 16-bit terms fit in 18 bits. The first fold can leave a carry of 1 above bit 15,
    // and the second fold adds it back in.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    // After the u16be read, rest() starts just past the two MSS bytes, so subtracting 2 gives the
    // field's offset within the packet.
    const auto mss_at = static_cast<std::size_t>(option.rest().data() - packet.data()) - 2;
    ByteWriter(packet.subspan(ihl + 16, 2)).u16be(static_cast<std::uint16_t>(~sum));
    ByteWriter(packet.subspan(mss_at, 2)).u16be(limit);
    return;
  }
}

DataChannel::DataChannel() = default;
DataChannel::DataChannel(DataChannel&&) noexcept = default;
DataChannel& DataChannel::operator=(DataChannel&&) noexcept = default;
DataChannel::~DataChannel() = default;

DataChannel new_data_channel(std::uint8_t key_id, Cipher cipher, Digest digest, const KeyBlock& key_block,
                             std::uint32_t peer_id, FramingMode framing, Compression compression, std::uint16_t mtu) {
  DataChannel ch;
  // The key id has 3 bits and the peer id 24, matching their fields in the header.
  ch.key_id = key_id & 7;
  ch.cipher = cipher;
  ch.digest = digest;
  ch.framing = framing;
  ch.compression = compression;
  ch.peer_id = peer_id & 0xFFFFFF;
  // Subtracts 40 bytes for the IPv4 and TCP headers without options, so an MTU of 1500 gives 1460.
  // An MTU below 40 gives 0.
  ch.mss_limit = mtu < 40 ? 0 : static_cast<std::uint16_t>(mtu - 40);

  // The slots start at 0 (outbound cipher key), 64 (outbound HMAC key), 128 (inbound cipher key)
  // and 192 (inbound HMAC key).
  const Bytes block(key_block.bytes);
  const std::size_t key_len = cipher_key_len(cipher);
  const crypto::HmacDigest sha = hmac_digest(digest);
  const std::size_t mac_len = crypto::hmac_size(sha);
  auto keys = std::make_unique<DataChannelKeys>();
  // The key lengths are those of the cipher, so keying cannot fail; were it
  // to, the unkeyed contexts would refuse every packet.
  if (is_gcm(cipher)) {
    const auto alg = key_len == 16   ? crypto::AeadAlgorithm::Aes128Gcm
                     : key_len == 24 ? crypto::AeadAlgorithm::Aes192Gcm
                                     : crypto::AeadAlgorithm::Aes256Gcm;
    keys->out_gcm.set_key(alg, block.subspan(0, key_len));
    keys->in_gcm.set_key(alg, block.subspan(128, key_len));
  } else {
    using Mode = crypto::AesCipher::Mode;
    if (auto c = crypto::AesCipher::create(Mode::Cbc, block.subspan(0, key_len))) keys->out_cbc = std::move(*c);
    if (auto c = crypto::AesCipher::create(Mode::Cbc, block.subspan(128, key_len))) keys->in_cbc = std::move(*c);
  }
  // The HMAC contexts are keyed for GCM too, and the implicit IVs are always taken from the first
  // 8 bytes of the HMAC slots.
  keys->out_mac.set_key(sha, block.subspan(64, mac_len));
  keys->in_mac.set_key(sha, block.subspan(192, mac_len));
  std::copy_n(block.begin() + 64, 8, keys->out_implicit_iv.begin());
  std::copy_n(block.begin() + 192, 8, keys->in_implicit_iv.begin());
  ch.keys_ = std::move(keys);

  if (compression != Compression::Disabled) {
    log::logger(kLogTarget)
        .warn(
            "openvpn: the negotiated compression algorithm ({}) is not implemented; compressed packets will be dropped",
            dbg(compression));
  }
  return ch;
}

DataResult<std::size_t> seal_data_packet(DataChannel& ch, Bytes payload, MutBytes output) {
  // Refuses to go past kLastSealPacketId, so the packet id never wraps.
  if (ch.last_packet_id_ >= kLastSealPacketId) return std::unexpected(DataError::packet_id_exhausted());
  const std::uint32_t packet_id = ++ch.last_packet_id_;
  // The v2 header is used whenever a peer id has been assigned.
  const bool v2 = ch.peer_id != kNoPeerId;
  const std::size_t hdr = v2 ? 4 : 1;
  const bool gcm = is_gcm(ch.cipher);
  DataChannelKeys& keys = *ch.keys_;
  const std::size_t mac_len = keys.out_mac.size();
  // The worst case. The 2 covers the framing bytes; CBC adds the MAC, the IV and up to a full
  // block of padding. For a 100-byte payload with a v1 header this gives 123 bytes for GCM and 171
  // for CBC with SHA-256.
  const std::size_t need = payload.size() + hdr + kPacketIdLen + 2 + (gcm ? kTagLen : mac_len + 2 * kCbcBlock);
  if (output.size() < need)
    return std::unexpected(DataError::crypto(CryptoError::buffer_too_small(need, output.size())));
  // Runs after the buffer check, so a buffer that is too small is reported before an oversized or
  // empty payload.
  if (payload.size() > kMaxDataPayload || payload.empty()) return std::unexpected(DataError::truncated());

  ByteWriter w(output);
  if (v2) {
    // The opcode takes the upper 5 bits and the key id the lower 3.
    w.u8(static_cast<std::uint8_t>((kDataV2 << 3) | ch.key_id));
    w.u24be(ch.peer_id);
  } else {
    w.u8(static_cast<std::uint8_t>((kDataV1 << 3) | ch.key_id));
  }

  if (gcm) {
    // header | packet id | tag | ciphertext. A packet that goes out as it
    // came (no framing byte, no MSS to lower) is encrypted straight from
    // the caller's buffer; any other is framed in place first.
    w.u32be(packet_id);
    MutBytes tag_field;
    if (!w.reserve(kTagLen, tag_field))
      return std::unexpected(DataError::crypto(CryptoError::buffer_too_small(need, output.size())));
    const Bytes id_field = output.subspan(hdr, kPacketIdLen);
    // In v2 the authenticated data covers the header and the packet id; in v1 it covers only the
    // packet id.
    const Bytes aad = v2 ? output.first(hdr + kPacketIdLen) : id_field;
    const crypto::AeadNonce nonce = gcm_nonce(id_field, keys.out_implicit_iv);
    const FramingPlan plan = plan_framing(ch.framing, payload[0]);
    crypto::AeadTag tag;
    MutBytes body;
    bool sealed = false;
    // These are the only two things frame_payload can change, so when neither applies, sealing the
    // caller's bytes directly gives the same result as framing them first.
    if (plan.prefix == 0 && !plan.swap && !is_ipv4_tcp_syn(payload)) {
      body = MutBytes(output.data() + w.size(), payload.size());
      sealed = keys.out_gcm.seal_detached(nonce, aad, payload, body, tag);
    } else {
      // Frames into the output after the tag field, then seals that region in place. This relies
      // on the 2 spare bytes counted in `need`.
      body = MutBytes(output.data() + w.size(), frame_payload(ch, payload, output.data() + w.size()));
      sealed = keys.out_gcm.seal_detached(nonce, aad, body, tag);
    }
    if (!sealed) return std::unexpected(DataError::crypto(CryptoError::malformed()));
    std::copy(tag.begin(), tag.end(), tag_field.begin());
    return w.size() + body.size();
  }

  // header | HMAC | IV | ciphertext of (packet id | framed payload | padding)
  MutBytes mac_field, iv_field;
  w.reserve(mac_len, mac_field);
  if (!w.reserve(kCbcBlock, iv_field))
    return std::unexpected(DataError::crypto(CryptoError::buffer_too_small(need, output.size())));
  crypto::AesBlock iv;
  // Takes the IV from the stock. A failing random generator stops the packet instead of reusing an
  // IV.
  if (!keys.next_iv(iv)) return std::unexpected(DataError::crypto(CryptoError::malformed()));
  std::copy(iv.begin(), iv.end(), iv_field.begin());
  std::uint8_t* plain = output.data() + w.size();
  if (!ByteWriter(MutBytes(plain, kPacketIdLen)).u32be(packet_id))
    return std::unexpected(DataError::crypto(CryptoError::malformed()));
  const std::size_t plain_len = kPacketIdLen + frame_payload(ch, payload, plain + kPacketIdLen);
  // PKCS#7: 1 to 16 bytes, each holding the count.
  const std::size_t pad = kCbcBlock - plain_len % kCbcBlock;
  std::memset(plain + plain_len, static_cast<int>(pad), pad);
  const MutBytes body(plain, plain_len + pad);
  if (!keys.out_cbc.cbc_encrypt(iv, body, body)) return std::unexpected(DataError::crypto(CryptoError::malformed()));
  // Encrypt-then-MAC: the IV field sits directly before the ciphertext, so one contiguous span
  // covers both.
  keys.out_mac.compute(Bytes(iv_field.data(), kCbcBlock + body.size()), mac_field);
  return w.size() + body.size();
}

DataResult<std::optional<PacketSlice>> open_data_packet(DataChannel& ch, Bytes datagram, MutBytes output) {
  ByteReader r(datagram);
  std::uint8_t first = 0;
  if (!r.u8(first)) return std::unexpected(DataError::truncated());
  const std::uint8_t opcode = first >> 3;
  // Only opcodes from kControlSoftResetV1 through kDataV2 pass; header_len gives 4 bytes for
  // kDataV2 alone.
  if (opcode < kControlSoftResetV1 || opcode > kDataV2) return std::unexpected(DataError::truncated());
  const bool v2 = opcode == kDataV2;
  const std::size_t hdr = header_len(opcode);
  if (datagram.size() < hdr + kPacketIdLen) return std::unexpected(DataError::truncated());
  if (v2) {
    std::uint32_t peer = 0;
    r.u24be(peer);
    // The error carries both the expected and the received id.
    if (peer != ch.peer_id) return std::unexpected(DataError::peer_id_mismatch(ch.peer_id, peer));
  }
  DataChannelKeys& keys = *ch.keys_;

  std::uint32_t packet_id = 0;
  MutBytes plain;
  if (is_gcm(ch.cipher)) {
    Bytes id_field;
    crypto::AeadTag tag;
    // GCM layout: header, packet id, tag, then ciphertext.
    if (!r.bytes(kPacketIdLen, id_field) || !r.array(tag)) return std::unexpected(DataError::truncated());
    const Bytes ciphertext = r.rest();
    if (output.size() < ciphertext.size())
      return std::unexpected(DataError::crypto(CryptoError::buffer_too_small(ciphertext.size(), output.size())));
    plain = output.first(ciphertext.size());
    const Bytes aad = v2 ? datagram.first(hdr + kPacketIdLen) : id_field;
    // Decryption and tag verification happen in one call, and any change to the AAD, the nonce or
    // the ciphertext fails here.
    if (!keys.in_gcm.open_detached(gcm_nonce(id_field, keys.in_implicit_iv), aad, ciphertext, plain, tag))
      return std::unexpected(DataError::crypto(CryptoError::authentication()));
    // The packet id is read only after authentication has succeeded.
    ByteReader(id_field).u32be(packet_id);
  } else {
    const std::size_t mac_len = keys.in_mac.size();
    // At least one byte must follow the header, the MAC and the IV.
    if (datagram.size() <= hdr + mac_len + kCbcBlock) return std::unexpected(DataError::truncated());
    Bytes mac;
    crypto::AesBlock iv;
    r.bytes(mac_len, mac);
    // The MAC is verified over the IV and the ciphertext before anything is decrypted.
    if (!keys.in_mac.verify(r.rest(), mac)) return std::unexpected(DataError::crypto(CryptoError::authentication()));
    r.array(iv);
    const Bytes ciphertext = r.rest();
    if (ciphertext.size() % kCbcBlock != 0) return std::unexpected(DataError::crypto(CryptoError::malformed()));
    if (output.size() < ciphertext.size())
      return std::unexpected(DataError::crypto(CryptoError::buffer_too_small(ciphertext.size(), output.size())));
    const MutBytes decrypted = output.first(ciphertext.size());
    if (!keys.in_cbc.cbc_decrypt(iv, ciphertext, decrypted))
      return std::unexpected(DataError::crypto(CryptoError::malformed()));
    const std::size_t n = decrypted.size();
    // The last byte gives the padding count, and every padding byte must equal it. For example, a
    // block ending 03 03 03 has 3 bytes of padding.
    const std::uint8_t pad = decrypted[n - 1];
    if (pad < 1 || pad > kCbcBlock) return std::unexpected(DataError::crypto(CryptoError::malformed()));
    for (std::size_t i = n - pad; i < n - 1; ++i)
      if (decrypted[i] != pad) return std::unexpected(DataError::crypto(CryptoError::malformed()));
    if (n - pad < kPacketIdLen) return std::unexpected(DataError::truncated());
    ByteReader(decrypted).u32be(packet_id);
    // The payload stays where it was decrypted, after the packet id.
    plain = decrypted.subspan(kPacketIdLen, n - pad - kPacketIdLen);
  }

  if (packet_id >= kFirstRefusedPacketId) return std::unexpected(DataError::packet_id_exhausted());
  // The replay check runs only after authentication, so a forged packet cannot change the window.
  if (check_replay(ch.replay_, packet_id)) return std::unexpected(DataError::replay());
  auto slice = strip_compression_framing(ch.framing, plain);
  if (!slice) return std::unexpected(slice.error());
  // A packet that is empty once its framing is removed is treated as truncated.
  if (slice->length == 0) return std::unexpected(DataError::truncated());
  const Bytes packet = Bytes(plain).subspan(slice->offset, slice->length);
  // A keepalive ping is consumed here, and the caller gets an empty optional instead of a slice.
  if (std::ranges::equal(packet, kPingPayload)) return std::optional<PacketSlice>{};
  // The offset of `plain` within `output`. For CBC it is 4 bytes, past the packet id, so the slice
  // starts at 4 plus the framing offset.
  const auto base = static_cast<std::size_t>(plain.data() - output.data());
  return std::optional<PacketSlice>{PacketSlice{base + slice->offset, slice->length}};
}

}  // namespace tarnlink::openvpn
