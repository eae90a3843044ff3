/*
 * Finishes and builds TCP/IPv4 packets for a TUN device with offloads. Header fields are read and
 * written in network order, byte by byte, while checksums are summed over raw memory. checksum_add
 * and checksum_finish underlie the rest: complete_checksum fills a partial checksum field,
 * TcpSegmenter cuts a super-packet into segments inside its own buffer, and coalescible_run picks
 * segments that merge_headers heads as one super-packet. next may only follow a successful start,
 * and each segment must be finished with before the next one is handed out.
 */
#include "platform/tun_offload.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace tarnlink::platform::offload {
namespace {

// Network-order (big-endian) reads and writes, whatever the host's byte order.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}
void store_checksum(std::uint8_t* p, std::uint16_t sum) { std::memcpy(p, &sum, sizeof sum); }

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr std::size_t kMaxSuperPacket = 0xFFFF;

// Copies the source and destination addresses from IP bytes 12 to 19, then adds a zero byte,
// protocol 6 and the TCP length. The sum stays unfolded so it can seed the segment's sum.
std::uint64_t pseudo_header_sum(const std::uint8_t* ip, std::size_t tcp_len) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = 6;
  store16(pseudo + 10, static_cast<std::uint16_t>(tcp_len));
  return checksum_add(0, pseudo);
}

// A TCP/IPv4 segment that may join a run: no IP options, not a fragment,
// payload, flags ACK or ACK|PSH, both checksums valid. Answers its header
// length, 0 when it may not.
std::size_t joinable(std::span<const std::uint8_t> p) {
  // 0x45 demands IPv4 with a 20-byte header, which puts TCP at byte 20. The total-length field
  // must match the span exactly.
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || load16(p.data() + 2) != p.size()) return 0;
  // The mask 0x3FFF keeps the more-fragments bit and the fragment offset; if either is set, the
  // packet is a fragment.
  if ((load16(p.data() + 6) & 0x3FFF) != 0) return 0;
  const std::size_t thl = std::size_t{p[32]} / 16 * 4;
  if (thl < 20 || 20 + thl >= p.size()) return 0;
  // Flags must be ACK alone or ACK with PSH; any other flag bit set rules the segment out.
  if ((p[33] & ~kPsh) != kAck) return 0;
  // A header with a valid checksum sums to 0xFFFF, which finishes to 0.
  if (checksum_finish(checksum_add(0, p.first(20))) != 0) return 0;
  if (checksum_finish(checksum_add(pseudo_header_sum(p.data(), p.size() - 20), p.subspan(20))) != 0) return 0;
  return 20 + thl;
}

}  // namespace

// Words of any width in memory order add up to the same folded sum
// (RFC 1071, 2(B)). The bulk is summed as 32-bit words into 64-bit
// accumulators, several side by side: no carry to watch and no addition
// waiting on the one before (a packet of 64 KiB is 16 Ki words, far from
// overflowing them). The running total's carry out of the top goes back in
// at the bottom.
std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t acc[4] = {};
#if defined(__SSE2__) || defined(_M_X64)
  {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, b = zero;
    for (; n >= 32; p += 32, n -= 32) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      a = _mm_add_epi64(a, _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero)));
      b = _mm_add_epi64(b, _mm_add_epi64(_mm_unpacklo_epi32(w, zero), _mm_unpackhi_epi32(w, zero)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc), _mm_add_epi64(a, b));
  }
#endif
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t v, w;
    std::memcpy(&v, p, 8);
    std::memcpy(&w, p + 8, 8);
    acc[0] += v & 0xFFFFFFFF;
    acc[1] += v >> 32;
    acc[2] += w & 0xFFFFFFFF;
    acc[3] += w >> 32;
  }
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc[0] += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc[1] += w;
    p += 2;
    n -= 2;
  }
  // A trailing odd byte counts as the first byte of a 16-bit word whose second byte is zero.
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc[2] += w;
  }
  const std::uint64_t total = acc[0] + acc[1] + acc[2] + acc[3];
  sum += total;
  // This is the end-around carry. A wrap leaves sum below total: an all-ones sum plus a total of 2
  // wraps to 1, and the carry makes it 2.
  sum += sum < total;
  return sum;
}

// Each width is folded twice because the first fold can carry out once. For example, 0x1FFFF folds
// to 0x10000, then to 1, and complements to 0xFFFE.
std::uint16_t checksum_finish(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  // start is checked first so that size - start cannot wrap. With 60 bytes, start 20 and offset
  // 16, the field is at 36 and passes, since 18 <= 40.
  if (start > packet.size() || offset + 2 > packet.size() - start) return false;
  const std::uint16_t sum = checksum_finish(checksum_add(0, packet.subspan(start)));
  store_checksum(packet.data() + start + offset, sum);
  return true;
}

bool TcpSegmenter::start(std::span<std::uint8_t> packet, std::size_t segment_size) {
  next_ = end_ = 0;
  const std::size_t len = packet.size();
  const std::uint8_t* p = packet.data();
  if (segment_size == 0 || len < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || load16(p + 2) != len || ihl + 20 > len) return false;
  const std::size_t thl = std::size_t{p[ihl + 12]} / 16 * 4;
  if (thl < 20 || ihl + thl >= len) return false;
  base_ = packet.data();
  ip_len_ = ihl;
  header_len_ = ihl + thl;
  segment_ = segment_size;
  // The 120-byte copy fits the largest IP and TCP headers, 60 bytes each, and is the template for
  // every segment.
  std::memcpy(header_.data(), p, header_len_);
  next_ = header_len_;
  end_ = len;
  return true;
}

std::span<std::uint8_t> TcpSegmenter::next() {
  if (done()) return {};
  const std::size_t index = (next_ - header_len_) / segment_;
  const std::size_t payload = std::min(segment_, end_ - next_);
  const bool first = index == 0, last = next_ + payload == end_;
  // Each segment's headers sit just before its payload. With 40 header bytes, a segment size of
  // 1000 and a 3040-byte packet, the second segment's headers overwrite bytes 1000 to 1039, the
  // first segment's last payload bytes.
  std::uint8_t* seg = base_ + next_ - header_len_;
  std::memcpy(seg, header_.data(), header_len_);
  next_ += payload;

  const std::size_t total = header_len_ + payload;
  store16(seg + 2, static_cast<std::uint16_t>(total));
  store16(seg + 4, static_cast<std::uint16_t>(load16(header_.data() + 4) + index));
  store16(seg + 10, 0);
  store_checksum(seg + 10, checksum_finish(checksum_add(0, {seg, ip_len_})));

  std::uint8_t* tcp = seg + ip_len_;
  store32(tcp + 4, static_cast<std::uint32_t>(load32(header_.data() + ip_len_ + 4) + index * segment_));
  if (!last) tcp[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
  if (!first) tcp[13] &= static_cast<std::uint8_t>(~kCwr);
  const std::size_t tcp_len = total - ip_len_;
  store16(tcp + 16, 0);
  store_checksum(tcp + 16, checksum_finish(checksum_add(pseudo_header_sum(seg, tcp_len), {tcp, tcp_len})));
  return {seg, total};
}

// This assumes a 20-byte IP header, as joinable requires of a run's first packet; byte 32 holds
// the TCP data offset.
std::size_t tcp_header_length(std::span<const std::uint8_t> packet) { return 20 + std::size_t{packet[32]} / 16 * 4; }

std::size_t coalescible_run(std::span<const std::span<const std::uint8_t>> packets) {
  if (packets.empty()) return 0;
  const auto head = packets[0];
  const std::size_t hl = joinable(head);
  // PSH may only appear on a run's last packet, so a head that carries it stands alone.
  if (hl == 0 || (head[33] & kPsh)) return 1;
  const std::size_t segment = head.size() - hl;
  std::size_t total = head.size();
  std::uint32_t next_seq = load32(head.data() + 24) + static_cast<std::uint32_t>(segment);
  std::size_t n = 1;
  for (; n < packets.size() && n < kMaxRun; ++n) {
    const auto p = packets[n];
    if (p.size() < hl || joinable(p) != hl) break;
    const std::size_t payload = p.size() - hl;
    if (payload > segment || total + payload > kMaxSuperPacket) break;
    // Same TOS; same DF, TTL, protocol and addresses; same ports; same
    // acknowledgement, data offset, window and options.
    if (p[1] != head[1] || (p[6] & 0x40) != (head[6] & 0x40) || std::memcmp(p.data() + 8, head.data() + 8, 2) != 0 ||
        std::memcmp(p.data() + 12, head.data() + 12, 12) != 0 || std::memcmp(p.data() + 28, head.data() + 28, 5) != 0 ||
        std::memcmp(p.data() + 34, head.data() + 34, 2) != 0 || std::memcmp(p.data() + 38, head.data() + 38, hl - 38) != 0)
      break;
    if (load32(p.data() + 24) != next_seq) break;
    total += payload;
    next_seq += static_cast<std::uint32_t>(payload);
    // A shorter payload or PSH ends the run, with this packet included. If the head's payload is
    // 1448, followers of 1448 and 500 make a run of 3.
    if (payload < segment || (p[33] & kPsh)) {
      ++n;
      break;
    }
  }
  return n;
}

std::size_t merge_headers(std::span<const std::span<const std::uint8_t>> run, std::span<std::uint8_t> header) {
  const std::size_t hl = header.size();
  std::memcpy(header.data(), run[0].data(), hl);
  std::size_t total = hl;
  for (const auto& p : run) total += p.size() - hl;
  std::uint8_t* h = header.data();
  store16(h + 2, static_cast<std::uint16_t>(total));
  store16(h + 10, 0);
  store_checksum(h + 10, checksum_finish(checksum_add(0, header.first(20))));
  h[33] = static_cast<std::uint8_t>(h[33] | (run.back()[33] & kPsh));
  // The pseudo-header's part, folded but not complemented.
  const std::uint16_t partial = static_cast<std::uint16_t>(~checksum_finish(pseudo_header_sum(h, total - 20)));
  // This is the TCP checksum field behind a 20-byte IP header. For example, hl 52 with three
  // payloads of 1448 gives a total of 4396, a TCP length of 4376 and a segment size of 1448.
  store_checksum(h + 36, partial);
  return run[0].size() - hl;
}

}  // namespace tarnlink::platform::offload
