// The TUN layer's packet work on what it does not control: super-packets
// and partial checksums the kernel hands over with their virtio-net header,
// and the decrypted packets from the peer that the layer joins into
// super-packets before writing them.
//
// A first byte picks the side. Even: a segment size, a checksum start and
// offset (16 bits each, little-endian) and a packet. The checksum is
// completed only inside the packet, touching the field alone; the segments
// cut from the packet lie inside it, each a whole IPv4 packet with valid IP
// and TCP checksums, its payload the next part of the original's. Odd:
// packets, each prefixed with its length. A run joined into one super-packet,
// cut again at its segment size, gives back the run's packets, IP
// identification and checksums aside (the checksums recomputed valid).
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/tun_offload.hpp"

namespace {

namespace offload = tarnlink::platform::offload;
using Span = std::span<const uint8_t>;

uint16_t u16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t u32be(const uint8_t* p) { return uint32_t{u16be(p)} << 16 | u16be(p + 2); }

// Both checksums of an IPv4/TCP packet without IP options hold.
bool checksums_valid(Span p, size_t ip_len) {
  if (offload::checksum_finish(offload::checksum_add(0, p.first(ip_len))) != 0) return false;
  uint8_t pseudo[12] = {};
  std::memcpy(pseudo, p.data() + 12, 8);
  pseudo[9] = 6;
  pseudo[10] = static_cast<uint8_t>((p.size() - ip_len) >> 8);
  pseudo[11] = static_cast<uint8_t>(p.size() - ip_len);
  return offload::checksum_finish(offload::checksum_add(offload::checksum_add(0, pseudo), p.subspan(ip_len))) == 0;
}

void kernel_side(tarnlink::fuzz::Parts& in) {
  auto u16le = [&in] {
    const size_t low = in.byte();
    return low | size_t{in.byte()} << 8;
  };
  const size_t segment_size = u16le(), start = u16le(), offset = u16le();
  const tarnlink::Bytes rest = in.rest();
  std::vector<uint8_t> packet(rest.begin(), rest.end());
  const std::vector<uint8_t> original = packet;

  const bool inside = start + offset + 2 <= packet.size();
  FUZZ_CHECK(offload::complete_checksum(packet, start, offset) == inside, "a checksum field misjudged");
  for (size_t i = 0; i < packet.size(); ++i)
    FUZZ_CHECK(packet[i] == original[i] || (i >= start + offset && i < start + offset + 2), "a byte beyond the field");

  packet = original;
  offload::TcpSegmenter segments;
  if (!segments.start(packet, segment_size)) {
    FUZZ_CHECK(segments.done(), "segments from a refused packet");
    return;
  }
  const size_t ip_len = size_t{original[0] & 0x0Fu} * 4;
  const size_t header_len = ip_len + size_t{original[ip_len + 12]} / 16 * 4;
  size_t payload_at = header_len, index = 0;
  while (!segments.done()) {
    const auto seg = segments.next();
    FUZZ_CHECK(seg.data() >= packet.data() && seg.data() + seg.size() <= packet.data() + packet.size(),
               "a segment outside the packet");
    FUZZ_CHECK(seg.size() > header_len && seg.size() - header_len <= segment_size, "a segment of the wrong size");
    FUZZ_CHECK(u16be(seg.data() + 2) == seg.size(), "a segment whose IP length is not its size");
    FUZZ_CHECK(checksums_valid(seg, ip_len), "a segment with a bad checksum");
    const size_t payload = seg.size() - header_len;
    FUZZ_CHECK(std::equal(seg.begin() + static_cast<std::ptrdiff_t>(header_len), seg.end(),
                          original.begin() + static_cast<std::ptrdiff_t>(payload_at)),
               "a segment's payload is not the original's");
    FUZZ_CHECK(u32be(seg.data() + ip_len + 4) == static_cast<uint32_t>(u32be(original.data() + ip_len + 4) + index * segment_size),
               "a segment's sequence number");
    payload_at += payload;
    ++index;
  }
  FUZZ_CHECK(payload_at == original.size(), "the segments do not cover the payload");
}

void peer_side(tarnlink::fuzz::Parts& in) {
  std::vector<Span> packets;
  while (!in.empty() && packets.size() < 2 * offload::kMaxRun) packets.push_back(in.piece());
  for (size_t i = 0; i < packets.size();) {
    const auto rest = std::span(packets).subspan(i);
    const size_t run = offload::coalescible_run(rest);
    FUZZ_CHECK(run >= 1 && run <= std::min(rest.size(), offload::kMaxRun), "a run of the wrong length");
    if (run > 1) {
      const auto members = rest.first(run);
      const size_t hl = offload::tcp_header_length(members[0]);
      std::vector<uint8_t> super(hl);
      const size_t segment = offload::merge_headers(members, super);
      for (const auto& m : members) super.insert(super.end(), m.begin() + static_cast<std::ptrdiff_t>(hl), m.end());
      FUZZ_CHECK(super.size() <= 0xFFFF && u16be(super.data() + 2) == super.size(), "a super-packet's length");
      FUZZ_CHECK(segment == members[0].size() - hl, "the segment size is not the first's payload");
      FUZZ_CHECK(offload::complete_checksum(super, 20, 16), "the merged TCP checksum field");

      offload::TcpSegmenter segments;
      FUZZ_CHECK(segments.start(super, segment), "a super-packet the segmenter refuses");
      for (const auto& m : members) {
        FUZZ_CHECK(!segments.done(), "fewer segments than packets joined");
        const auto seg = segments.next();
        FUZZ_CHECK(seg.size() == m.size() && checksums_valid(seg, 20), "a segment unlike its packet");
        for (size_t b = 0; b < m.size(); ++b) {
          const bool recomputed = b == 4 || b == 5 || b == 10 || b == 11 || b == 36 || b == 37;
          FUZZ_CHECK(recomputed || seg[b] == m[b], "a segment unlike its packet");
        }
      }
      FUZZ_CHECK(segments.done(), "more segments than packets joined");
    }
    i += run;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts in(data, size);
  if (in.byte() % 2 == 0)
    kernel_side(in);
  else
    peer_side(in);
  return 0;
}
