#include "platform/tun_offload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

namespace tarnlink::platform::offload {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) { return (std::uint32_t{be16(p)} << 16) | be16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The sum of the IPv4 pseudo-header of a transport segment of `len` bytes.
std::uint64_t pseudo_sum(const std::uint8_t* ip, std::uint8_t proto, std::size_t len) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[9] = proto;
  put16(pseudo + 10, static_cast<std::uint16_t>(len));
  return checksum_add(0, pseudo);
}

// A checksum verifies when the sum over everything, itself included, folds
// to all ones.
bool transport_sum_ok(std::span<const std::uint8_t> packet, std::uint8_t proto) {
  const std::size_t ihl = (packet[0] & 0x0F) * 4u;
  const std::size_t len = packet.size() - ihl;
  return checksum_finish(checksum_add(pseudo_sum(packet.data(), proto, len), packet.subspan(ihl))) == 0;
}
bool ip_sum_ok(std::span<const std::uint8_t> packet) {
  return checksum_finish(checksum_add(0, packet.first((packet[0] & 0x0F) * 4u))) == 0;
}

// IPv4 (20 bytes) + TCP with 12 bytes of options, payload i & 0xFF.
std::vector<std::uint8_t> tcp_packet(std::size_t payload, std::uint8_t flags, std::uint32_t seq, std::uint16_t id) {
  std::vector<std::uint8_t> p(20 + 32 + payload);
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  put16(&p[4], id);
  p[8] = 64;
  p[9] = 6;
  const std::uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  std::uint8_t* t = &p[20];
  put16(t, 40000);
  put16(t + 2, 5201);
  put16(t + 4, static_cast<std::uint16_t>(seq >> 16));
  put16(t + 6, static_cast<std::uint16_t>(seq));
  t[12] = 8 << 4;
  t[13] = flags;
  put16(t + 14, 512);
  const std::uint8_t options[12] = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
  std::memcpy(t + 20, options, sizeof options);
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(i);
  return p;
}

// A super-packet comes out as segments of the given payload size, the last
// shorter, each a TCP segment the receiving stack takes: lengths, counted
// up identification and sequence numbers (both across their wrap), FIN and
// PSH on the last only, CWR on the first only, whole checksums, the
// payload in order.
TEST(TcpSegmenter, CutsASuperPacketIntoValidSegments) {
  constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;
  auto packet = tcp_packet(3500, kAck | kPsh | kFin | kCwr, 0xFFFFF000, 0xFFFE);
  const auto original = packet;
  TcpSegmenter seg;
  ASSERT_TRUE(seg.start(packet, 1448));
  std::vector<std::vector<std::uint8_t>> out;
  while (!seg.done()) {
    auto s = seg.next();
    out.emplace_back(s.begin(), s.end());  // the next one overwrites its tail
  }
  ASSERT_EQ(out.size(), 3u);
  const std::size_t sizes[] = {1448, 1448, 604};
  const std::uint8_t flags[] = {kAck | kCwr, kAck, kAck | kPsh | kFin};
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = out[i];
    ASSERT_EQ(s.size(), 52 + sizes[i]);
    EXPECT_EQ(be16(&s[2]), s.size());
    EXPECT_EQ(be16(&s[4]), static_cast<std::uint16_t>(0xFFFE + i));
    EXPECT_EQ(be32(&s[24]), static_cast<std::uint32_t>(0xFFFFF000u + 1448 * i));
    EXPECT_EQ(s[33], flags[i]);
    EXPECT_TRUE(std::equal(s.begin() + 34, s.begin() + 36, original.begin() + 34)) << "window kept";
    EXPECT_TRUE(std::equal(s.begin() + 38, s.begin() + 52, original.begin() + 38)) << "options kept";
    EXPECT_TRUE(ip_sum_ok(s));
    EXPECT_TRUE(transport_sum_ok(s, 6));
    EXPECT_TRUE(std::equal(s.begin() + 52, s.end(), original.begin() + 52 + 1448 * i));
  }
}

TEST(TcpSegmenter, RefusesWhatItCannotCut) {
  auto good = tcp_packet(100, 0x10, 1, 1);
  TcpSegmenter seg;
  EXPECT_FALSE(seg.start(good, 0));
  EXPECT_TRUE(seg.done());
  auto udp = good;
  udp[9] = 17;
  auto no_payload = tcp_packet(0, 0x10, 1, 1);
  std::vector<std::uint8_t> short_read(good.begin(), good.end() - 1);
  auto v6 = good;
  v6[0] = 0x65;
  for (auto* p : {&udp, &no_payload, &short_read, &v6}) {
    EXPECT_FALSE(seg.start(*p, 1448));
    EXPECT_TRUE(seg.done());
  }
}

// Segment of a stream: `payload` bytes at `seq`, both checksums whole.
std::vector<std::uint8_t> stream_segment(std::size_t payload, std::uint32_t seq, std::uint16_t id,
                                         std::uint8_t flags = 0x10) {
  auto p = tcp_packet(payload, flags, seq, id);
  for (std::size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<std::uint8_t>(seq + i);
  std::uint16_t sum = checksum_finish(checksum_add(0, std::span(p).first(20)));
  std::memcpy(&p[10], &sum, 2);
  sum = checksum_finish(checksum_add(pseudo_sum(p.data(), 6, p.size() - 20), std::span(p).subspan(20)));
  std::memcpy(&p[36], &sum, 2);
  return p;
}

std::vector<std::span<const std::uint8_t>> views(const std::vector<std::vector<std::uint8_t>>& packets) {
  return {packets.begin(), packets.end()};
}

// Segments of one stream join into one super-packet whose checksum, once
// the stack completes it, verifies, and which cuts back into exactly the
// segments that went in.
TEST(TcpCoalescing, JoinedSegmentsCutBackIntoTheOriginals) {
  std::vector<std::vector<std::uint8_t>> in;
  for (std::uint32_t i = 0; i < 4; ++i) in.push_back(stream_segment(1000, 5000 + 1000 * i, static_cast<std::uint16_t>(7 + i)));
  in.push_back(stream_segment(300, 9000, 11, 0x18));
  in.push_back(stream_segment(1000, 9300, 12));  // after PSH: a run of its own
  const auto v = views(in);
  ASSERT_EQ(coalescible_run(v), 5u);
  EXPECT_EQ(coalescible_run(std::span(v).subspan(5)), 1u);

  const auto run = std::span(v).first(5);
  const std::size_t hl = tcp_header_length(run[0]);
  ASSERT_EQ(hl, 52u);
  std::vector<std::uint8_t> super(hl);
  EXPECT_EQ(merge_headers(run, super), 1000u);
  for (const auto& p : run) super.insert(super.end(), p.begin() + 52, p.end());
  EXPECT_EQ(be16(&super[2]), super.size());
  EXPECT_TRUE(ip_sum_ok(super));
  EXPECT_EQ(super[33], 0x18);
  ASSERT_TRUE(complete_checksum(super, 20, 16));
  EXPECT_TRUE(transport_sum_ok(super, 6));

  TcpSegmenter seg;
  ASSERT_TRUE(seg.start(super, 1000));
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(seg.done());
    const auto s = seg.next();
    EXPECT_TRUE(std::ranges::equal(s, in[i]));
  }
  EXPECT_TRUE(seg.done());
}

// What ends a run: the segment that breaks it stays out, unless it is a
// shorter one or carries PSH, which end the run as its last member.
TEST(TcpCoalescing, RunsEndWhereTheStreamDoes) {
  struct Case {
    const char* what;
    std::size_t at;
    void (*change)(std::vector<std::uint8_t>&);
    std::size_t run;
  } cases[] = {
      {"sequence gap", 2, [](auto& p) { p[27] ^= 1; }, 2},
      {"other port", 2, [](auto& p) { p[21] ^= 1; }, 2},
      {"other acknowledgement", 2, [](auto& p) { p[31] ^= 1; }, 2},
      {"other window", 2, [](auto& p) { p[35] ^= 1; }, 2},
      {"other timestamp option", 2, [](auto& p) { p[51] ^= 1; }, 2},
      {"SYN", 2, [](auto& p) { p[33] |= 0x02; }, 2},
      {"bad checksum", 2, [](auto& p) { p[60] ^= 1; }, 2},
      {"fragment", 2, [](auto& p) { p[6] |= 0x20; }, 2},
      {"PSH", 2, [](auto& p) { p[33] |= 0x08; }, 3},
      {"PSH on the first", 0, [](auto& p) { p[33] |= 0x08; }, 1},
      {"IP options on the first", 0, [](auto& p) { p[0] = 0x46; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::uint8_t>> in;
    for (std::uint32_t i = 0; i < 4; ++i) in.push_back(stream_segment(1000, 1000 * i, static_cast<std::uint16_t>(i)));
    c.change(in[c.at]);
    // Checksums fixed up again, so that only the change itself counts.
    if (std::string_view(c.what) != "bad checksum") {
      auto& p = in[c.at];
      p[10] = p[11] = p[36] = p[37] = 0;
      std::uint16_t sum = checksum_finish(checksum_add(0, std::span(p).first(20)));
      std::memcpy(&p[10], &sum, 2);
      const std::size_t ihl = (p[0] & 0x0F) * 4u;
      sum = checksum_finish(checksum_add(pseudo_sum(p.data(), 6, p.size() - ihl), std::span(p).subspan(ihl)));
      std::memcpy(&p[ihl + 16], &sum, 2);
    }
    EXPECT_EQ(coalescible_run(views(in)), c.run);
  }

  // A shorter segment ends its run; a longer one stays out.
  std::vector<std::vector<std::uint8_t>> uneven{stream_segment(1000, 0, 0), stream_segment(500, 1000, 1),
                                                stream_segment(500, 1500, 2)};
  EXPECT_EQ(coalescible_run(views(uneven)), 2u);
  uneven = {stream_segment(1000, 0, 0), stream_segment(1001, 1000, 1)};
  EXPECT_EQ(coalescible_run(views(uneven)), 1u);
  // At most 64 KiB together.
  std::vector<std::vector<std::uint8_t>> big;
  for (std::uint32_t i = 0; i < 8; ++i) big.push_back(stream_segment(9000, 9000 * i, static_cast<std::uint16_t>(i)));
  EXPECT_EQ(coalescible_run(views(big)), 7u);
}

// The Internet checksum summed word by word, as RFC 1071 writes it: 16-bit
// big-endian words, the odd last byte padded with zero, each carry out of
// the top added back at the bottom.
std::uint16_t reference_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

// Every length from empty to past the bulk loops' strides, at every
// alignment, in one piece and in two (the first of even length, as the
// pseudo-header and the segment are), over bytes that make carries: the
// sum agrees with the word-by-word one. Stored in memory order, it reads
// back as the reference's big-endian value.
TEST(TunOffload, ChecksumAgreesWithTheWordByWordSum) {
  std::vector<std::uint8_t> bytes(0x10000 + 8);
  std::uint32_t x = 7;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24 | 0xC0);
  }
  auto check = [&](std::size_t at, std::size_t len, std::size_t split) {
    const auto whole = std::span<const std::uint8_t>(bytes).subspan(at, len);
    const std::uint16_t ours = checksum_finish(checksum_add(checksum_add(0, whole.first(split)), whole.subspan(split)));
    std::uint8_t stored[2];
    std::memcpy(stored, &ours, 2);
    EXPECT_EQ(be16(stored), reference_checksum(whole)) << "at " << at << " length " << len << " split " << split;
  };
  for (std::size_t len = 0; len <= 80; ++len)
    for (std::size_t at = 0; at < 8; ++at)
      for (std::size_t split : {std::size_t{0}, len / 2 & ~std::size_t{1}}) check(at, len, split);
  for (std::size_t len : {1400u, 1401u, 0xFFFFu, 0x10000u}) check(3, len, 12);
  // All ones, the most carrying input there is.
  std::fill(bytes.begin(), bytes.end(), 0xFF);
  for (std::size_t len : {0u, 2u, 31u, 64u, 0xFFFFu, 0x10000u}) check(1, len, 0);
}

// A UDP datagram of odd length with only the pseudo-header's sum in its
// checksum field leaves with the whole checksum; a field outside the
// packet changes nothing.
TEST(TunOffload, CompletesAPartialChecksum) {
  std::vector<std::uint8_t> p(20 + 8 + 33);
  p[0] = 0x45;
  p[9] = 17;
  const std::uint8_t addrs[8] = {192, 168, 1, 7, 10, 9, 8, 7};
  std::memcpy(&p[12], addrs, 8);
  put16(&p[24], static_cast<std::uint16_t>(p.size() - 20));
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  // What the sending stack leaves: the folded, uncomplemented pseudo sum.
  const std::uint16_t partial = static_cast<std::uint16_t>(~checksum_finish(pseudo_sum(p.data(), 17, p.size() - 20)));
  std::memcpy(&p[26], &partial, 2);
  ASSERT_TRUE(complete_checksum(p, 20, 6));
  EXPECT_TRUE(transport_sum_ok(p, 17));

  const auto before = p;
  EXPECT_FALSE(complete_checksum(p, 20, p.size() - 21));
  EXPECT_FALSE(complete_checksum(p, p.size() + 1, 0));
  EXPECT_EQ(p, before);
}

}  // namespace
}  // namespace tarnlink::platform::offload
