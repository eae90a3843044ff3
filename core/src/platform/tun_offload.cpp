#include "platform/tun_offload.hpp"

#include <algorithm>
#include <cstring>

namespace tarnlink::platform::offload {
namespace {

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

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

}  // namespace

// Words of any width in memory order add up to the same folded sum
// (RFC 1071, 2(B)); a carry out of the top goes back in at the bottom.
std::uint64_t checksum_add(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  auto add = [&sum](std::uint64_t w) {
    sum += w;
    sum += sum < w;
  };
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    add(w);
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    add(w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    add(w);
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    add(w);
  }
  return sum;
}

std::uint16_t checksum_finish(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool complete_checksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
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
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, seg + 12, 8);
  pseudo[9] = 6;
  store16(pseudo + 10, static_cast<std::uint16_t>(tcp_len));
  store16(tcp + 16, 0);
  store_checksum(tcp + 16, checksum_finish(checksum_add(checksum_add(0, pseudo), {tcp, tcp_len})));
  return {seg, total};
}

}  // namespace tarnlink::platform::offload
