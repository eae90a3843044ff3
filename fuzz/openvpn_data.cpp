// The OpenVPN data channel's receive path with whatever a sender on the
// network can put in a datagram. The first byte chooses the cipher, the
// digest, the compression framing and whether a peer id is assigned; the
// rest is a series of steps that feed the client's channel:
//   0  a raw datagram of any length and opcode;
//   1  a packet the server seals with the fuzzer's packet id and contents
//      (authenticated, any framing bytes inside, as the server sends no
//      framing of its own here).
// Beyond not crashing: a packet handed back lies inside the output buffer
// and is not empty; a raw datagram never opens (the fuzzer cannot know the
// keys); and no packet id opens twice.
#include <array>
#include <cstdint>
#include <set>

#include "../tests/openvpn/dataplane_access.hpp"
#include "fuzz_support.hpp"
#include "openvpn/dataplane.hpp"

namespace ovpn = tarnlink::openvpn;
using tarnlink::Bytes;

namespace {

ovpn::KeyBlock key_block(bool mirrored) {
  ovpn::KeyBlock kb;
  for (size_t i = 0; i < 256; ++i) kb.bytes[(i + (mirrored ? 128 : 0)) % 256] = uint8_t(i * 89 + 3);
  return kb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts in(data, size);
  const uint8_t setup = in.byte();
  const auto cipher = ovpn::Cipher(setup % 6);
  const auto digest = ovpn::Digest(setup / 6 % 5);
  const auto framing = ovpn::FramingMode(setup / 30 % 5);
  const uint32_t peer_id = setup & 0x80 ? 0x42 : ovpn::kNoPeerId;
  ovpn::DataChannel client =
      ovpn::new_data_channel(1, cipher, digest, key_block(false), peer_id, framing, ovpn::Compression::Disabled, 1500);
  ovpn::DataChannel server = ovpn::new_data_channel(1, cipher, digest, key_block(true), peer_id,
                                                    ovpn::FramingMode::Disabled, ovpn::Compression::Disabled, 0xFFFF);
  static std::array<uint8_t, 4352> wire, out;
  std::set<uint32_t> opened;

  while (!in.empty()) {
    const uint8_t step = in.byte();
    Bytes datagram;
    uint32_t id = 0;
    if (step % 2 == 0) {
      datagram = in.piece();
    } else {
      const Bytes id_bytes = in.piece();
      for (uint8_t b : id_bytes.first(id_bytes.size() < 4 ? id_bytes.size() : 4)) id = id << 8 | b;
      const Bytes payload = in.piece();
      ovpn::DataChannelTestAccess::set_last_packet_id(server, id - 1);
      auto n = ovpn::seal_data_packet(server, payload, wire);
      if (!n) continue;
      datagram = Bytes(wire.data(), *n);
    }
    auto r = ovpn::open_data_packet(client, datagram, out);
    if (!r) continue;
    FUZZ_CHECK(step % 2 == 1, "a datagram the fuzzer made up never opens");
    FUZZ_CHECK(opened.insert(id).second, "a packet id opens once");
    if (*r) {
      FUZZ_CHECK((*r)->length > 0, "an opened packet is not empty");
      FUZZ_CHECK((*r)->offset + (*r)->length <= out.size(), "an opened packet lies in the output buffer");
    }
  }
  return 0;
}
