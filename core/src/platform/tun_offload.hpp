// The packet work that a TUN device with offloads leaves to its reader: a
// Linux TUN device that takes TCP segmentation and checksum offload hands
// out TCP/IPv4 super-packets of up to 64 KiB and packets whose transport
// checksum holds only the pseudo-header part. These functions finish them
// into the ordinary IP packets a tunnel carries. Plain byte work, no system
// calls; the Linux TUN layer uses it, Wintun offers no offloads. The other
// way, consecutive segments of one TCP stream are joined into one
// super-packet, so that the receiving stack takes them in one pass.
//
// Functions answer `bool` or a length, false or zero for what they cannot do;
// nothing here builds an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnlink::platform::offload {

// The Internet checksum (RFC 1071): `checksum_add` sums bytes into a
// running total (each call's bytes starting on a 16-bit boundary of the
// whole), `checksum_finish` folds and complements it. The result is in
// memory order: store it with memcpy, not a byte swap.
std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes);
std::uint16_t checksum_finish(std::uint64_t sum);

// Finishes a checksum left partial: sums the packet from `start` to its
// end, the field at `start + offset` holding the pseudo-header's part, and
// stores the result in that field. False, nothing changed, when the field
// lies outside the packet.
bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset);

// Cuts a TCP/IPv4 super-packet into segments of at most `segment_size`
// payload bytes, handed out in order. Each is built in place: its IP and TCP
// headers are written just before its payload, over the end of the
// previous segment's payload, which must no longer be in use. The IP
// identification counts up from the original's, sequence numbers advance,
// FIN and PSH stay on the last segment only and CWR on the first only; IP
// and TCP checksums are computed whole.
class TcpSegmenter {
 public:
  // False, and nothing to hand out, unless `packet` is a TCP/IPv4 packet
  // with payload, consistent lengths and a segment size above zero.
  bool start(std::span<std::uint8_t> packet, std::size_t segment_size);
  bool done() const { return next_ >= end_; }
  std::span<std::uint8_t> next();

 private:
  std::array<std::uint8_t, 120> header_{};
  std::uint8_t* base_ = nullptr;
  std::size_t ip_len_ = 0, header_len_ = 0, segment_ = 0, next_ = 0, end_ = 0;
};

// The most segments one joined super-packet carries.
inline constexpr std::size_t kMaxRun = 64;

// How many of `packets` (at most kMaxRun), from the first, one TCP/IPv4 super-packet can
// carry: segments of one stream (IPv4 without options or fragments, same
// addresses, ports, TOS, TTL, DF, acknowledgement, window and options,
// flags ACK with PSH on the last only), in sequence, with whole and valid
// checksums, the payload of each but the last as long as the first's, at
// most 64 KiB together. 1 when the first cannot lead a run with another.
std::size_t coalescible_run(std::span<const std::span<const std::uint8_t>> packets);

// The headers of such a run as one packet, into `header` (the first's IP
// and TCP headers, of exactly that size): the whole length, the IP checksum,
// PSH from the last, and in the TCP checksum field only the pseudo-header's
// part, for the stack to complete. Answers the segment size, the first's
// payload length.
std::size_t merge_headers(std::span<const std::span<const std::uint8_t>> run, std::span<std::uint8_t> header);

// The IP and TCP header length of a packet that leads a run.
std::size_t tcp_header_length(std::span<const std::uint8_t> packet);

}  // namespace tarnlink::platform::offload
