// The OpenVPN data channel: IP packets in P_DATA_V1 and P_DATA_V2 datagrams.
//
// A `DataChannel` holds what one key id needs to carry packets: keyed cipher
// and HMAC contexts for both directions (made once, when the channel is
// created), the implicit IVs of AES-GCM, the outbound packet-id counter, the
// inbound replay window and the drop counters. Sealing frames the payload
// for the negotiated compression framing, clamps the MSS of outgoing TCP
// SYNs and encrypts with AES-GCM or AES-CBC under an HMAC; opening checks
// the peer id, authenticates, decrypts, refuses replays, removes the framing
// and recognises the keep-alive ping.
//
// Packets are handled in the caller's buffers: nothing here allocates,
// fetches an algorithm or expands a key per packet, and a packet that cannot
// be handled is a `DataError` value. No locks: the session engine that owns
// the channels serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "crypto/replay.hpp"
#include "openvpn/crypto.hpp"
#include "openvpn/packet.hpp"

namespace tarnlink::openvpn {

// The peer id that means "none assigned": packets go out as P_DATA_V1.
inline constexpr std::uint32_t kNoPeerId = 0xFFFFFF;
// Sealing refuses once the last sealed id has reached this value, and
// opening refuses ids from `kFirstRefusedPacketId` up.
inline constexpr std::uint32_t kLastSealPacketId = 0xFFFFD8EF;
inline constexpr std::uint32_t kFirstRefusedPacketId = 0xFFFFD8F0;
// The largest IP packet that can be sealed.
inline constexpr std::size_t kMaxDataPayload = 4090;

// OpenVPN's keep-alive ping payload.
inline constexpr std::array<std::uint8_t, 16> kPingPayload = {0x2A, 0x18, 0x7B, 0xF3, 0x64, 0x1E, 0xB4, 0xCB,
                                                              0x07, 0xED, 0x2D, 0x0A, 0x98, 0x1F, 0xC7, 0x48};

class DataError {
 public:
  enum class Kind : std::uint8_t { PacketIdExhausted, Truncated, PeerIdMismatch, Replay, Compressed, Crypto };

  static DataError packet_id_exhausted() { return DataError(Kind::PacketIdExhausted); }
  static DataError truncated() { return DataError(Kind::Truncated); }
  static DataError peer_id_mismatch(std::uint32_t expected, std::uint32_t actual) {
    DataError e(Kind::PeerIdMismatch);
    e.expected_ = expected;
    e.actual_ = actual;
    return e;
  }
  static DataError replay() { return DataError(Kind::Replay); }
  static DataError compressed() { return DataError(Kind::Compressed); }
  static DataError crypto(CryptoError error) {
    DataError e(Kind::Crypto);
    e.crypto_ = error;
    return e;
  }

  Kind kind() const { return kind_; }
  // The peer ids of a `PeerIdMismatch`.
  std::uint32_t expected() const { return expected_; }
  std::uint32_t actual() const { return actual_; }
  // The cause of a `Crypto` failure.
  const CryptoError& crypto_error() const { return crypto_; }

  bool operator==(const DataError&) const = default;

 private:
  explicit DataError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint32_t expected_ = 0;
  std::uint32_t actual_ = 0;
  CryptoError crypto_{};
};

std::string_view to_name(DataError::Kind kind);
// The debug form: the variant's name, with its fields or payload.
void append_debug(std::string& out, const DataError& error);

template <typename T>
using DataResult = std::expected<T, DataError>;

// Where a packet lies within a buffer.
struct PacketSlice {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const PacketSlice&) const = default;
};

// The sliding window over accepted inbound packet ids: ids up to 96 behind
// the highest accepted one.
using ReplayWindow = crypto::ReplayWindow<97>;

// True when the id must be refused (zero, too old, or seen); otherwise the
// id is recorded and the answer is false.
bool check_replay(ReplayWindow& window, std::uint32_t packet_id);

// Removes the compression framing of an inbound payload, in place (the first
// byte may be rewritten). Returns where the packet lies within `payload`.
DataResult<PacketSlice> strip_compression_framing(FramingMode framing, MutBytes payload);

// Lowers the MSS option of an IPv4 TCP SYN to `limit`, keeping the TCP
// checksum valid; any other packet is left alone.
void clamp_tcp_mss(MutBytes packet, std::uint16_t limit);

// Whether `clamp_tcp_mss` may change the packet at all: an IPv4 TCP
// segment with SYN set that is not a later fragment. A few byte reads, for
// every outbound packet; the options are read only for such a SYN.
bool is_ipv4_tcp_syn(Bytes packet);

struct DataChannelKeys;

// The data-channel state of one key id. Made by `new_data_channel`; movable,
// not copyable. The key material lives only in the keyed contexts and is
// wiped when the channel goes.
//
// The outbound packet-id counter is the variable part of every AES-GCM
// nonce under the channel's key, and the replay window is what refuses a
// datagram seen before: only sealing moves the one and only an
// authenticated opening the other. Both are private and read through const
// accessors; tests reach a channel near the end of its ids, or reopen one
// datagram, through `DataChannelTestAccess`.
class DataChannel {
 public:
  DataChannel(DataChannel&&) noexcept;
  DataChannel& operator=(DataChannel&&) noexcept;
  ~DataChannel();

  std::uint8_t key_id = 0;
  Cipher cipher = Cipher::Aes128Gcm;
  Digest digest = Digest::Sha1;
  FramingMode framing = FramingMode::Disabled;
  Compression compression = Compression::Disabled;
  // Masked to 24 bits; `kNoPeerId` means none.
  std::uint32_t peer_id = kNoPeerId;
  // The MSS that outgoing TCP SYNs are clamped to: MTU - 40.
  std::uint16_t mss_limit = 0;
  // Refused inbound packets, counted by the session engine.
  std::uint64_t dropped = 0;
  std::uint64_t dropped_compression = 0;
  std::uint64_t replayed = 0;

  // The id of the last sealed packet; the first packet carries 1.
  std::uint32_t last_packet_id() const { return last_packet_id_; }
  // The inbound packet ids accepted so far.
  const ReplayWindow& replay_window() const { return replay_; }

 private:
  DataChannel();
  friend DataChannel new_data_channel(std::uint8_t, Cipher, Digest, const KeyBlock&, std::uint32_t, FramingMode,
                                      Compression, std::uint16_t);
  friend DataResult<std::size_t> seal_data_packet(DataChannel&, Bytes, MutBytes);
  friend DataResult<std::optional<PacketSlice>> open_data_packet(DataChannel&, Bytes, MutBytes);
  // Only tests and fuzz targets define it.
  friend struct DataChannelTestAccess;

  std::uint32_t last_packet_id_ = 0;
  ReplayWindow replay_;
  std::unique_ptr<DataChannelKeys> keys_;
};

// A channel for the keys of `key_block` (slots 0 and 1 outbound, 2 and 3
// inbound). Logs a warning when `compression` is not `Disabled`: compressed
// packets cannot be opened.
DataChannel new_data_channel(std::uint8_t key_id, Cipher cipher, Digest digest, const KeyBlock& key_block,
                             std::uint32_t peer_id, FramingMode framing, Compression compression, std::uint16_t mtu);

// Seals one IP packet into a datagram at the start of `output` and returns
// its length. Every call uses up a packet id, even one that fails later.
DataResult<std::size_t> seal_data_packet(DataChannel& channel, Bytes payload, MutBytes output);

// Opens one P_DATA_V1 or P_DATA_V2 datagram into `output`. Returns where the
// IP packet lies within `output`, or nothing for a keep-alive ping.
DataResult<std::optional<PacketSlice>> open_data_packet(DataChannel& channel, Bytes datagram, MutBytes output);

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::DataError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::DataError& e, Ctx& ctx) const {
    using K = tarnlink::openvpn::DataError::Kind;
    switch (e.kind()) {
      case K::PacketIdExhausted:
        return fmt::format_to(ctx.out(), "data-channel packet id space exhausted; a renegotiation is overdue");
      case K::Truncated:
        return fmt::format_to(ctx.out(), "packet is too short to be a data packet");
      case K::PeerIdMismatch:
        return fmt::format_to(ctx.out(), "peer id mismatch: expected {:#x}, got {:#x}", e.expected(), e.actual());
      case K::Replay:
        return fmt::format_to(ctx.out(), "packet is a replay");
      case K::Compressed:
        return fmt::format_to(ctx.out(), "the server compressed this packet and no decompressor is available");
      case K::Crypto:
        break;
    }
    return fmt::format_to(ctx.out(), "{}", e.crypto_error());
  }
};
