// Checks that the data channel's packet path allocates nothing, counting
// both C++ allocations and OpenSSL's (support/alloc_counter.hpp).
#include <gtest/gtest.h>

#include <vector>

#include "openvpn/dataplane.hpp"
#include "support/alloc_counter.hpp"

namespace tarnlink::openvpn {
namespace {

using tarnlink::testing::allocation_count;
using tarnlink::testing::openssl_allocations_counted;

TEST(DataChannelAllocations, SealAndOpenAllocateNothing) {
  if (!openssl_allocations_counted()) GTEST_SKIP() << "OpenSSL allocated before the hooks could be installed";
  KeyBlock kb, mirror;
  for (std::size_t i = 0; i < 256; ++i) {
    kb.bytes[i] = static_cast<std::uint8_t>(i * 7);
    mirror.bytes[(i + 128) % 256] = kb.bytes[i];
  }
  struct Setup {
    Cipher cipher;
    Digest digest;
    std::uint32_t peer_id;
    FramingMode framing;
  };
  const Setup setups[] = {
      {Cipher::Aes128Gcm, Digest::Sha1, kNoPeerId, FramingMode::Disabled},
      {Cipher::Aes256Gcm, Digest::Sha1, 42, FramingMode::CompressV2},
      {Cipher::Aes128Cbc, Digest::Sha256, kNoPeerId, FramingMode::CompLzo},
      {Cipher::Aes256Cbc, Digest::Sha512, 42, FramingMode::CompressSwap},
  };
  std::vector<std::uint8_t> packet(1400, 0x5A), wire(4352), out(4352);
  packet[0] = 0x45;
  for (const Setup& s : setups) {
    DataChannel client = new_data_channel(0, s.cipher, s.digest, kb, s.peer_id, s.framing, Compression::Disabled, 1500);
    DataChannel server =
        new_data_channel(0, s.cipher, s.digest, mirror, s.peer_id, s.framing, Compression::Disabled, 1500);
    // The random generator sets itself up on first use.
    ASSERT_TRUE(seal_data_packet(client, packet, wire).has_value());

    const long before = allocation_count();
    // More packets than one stock of CBC IVs holds, with the failures the
    // session engine counts: replays and forgeries.
    for (int i = 0; i < 600; ++i) {
      auto n = seal_data_packet(client, packet, wire);
      ASSERT_TRUE(n.has_value());
      const Bytes datagram(wire.data(), *n);
      auto opened = open_data_packet(server, datagram, out);
      ASSERT_TRUE(opened.has_value() && opened->has_value());
      ASSERT_EQ(open_data_packet(server, datagram, out).error().kind(), DataError::Kind::Replay);
      wire[*n - 1] ^= 1;
      ASSERT_EQ(open_data_packet(server, datagram, out).error().kind(), DataError::Kind::Crypto);
    }
    EXPECT_EQ(allocation_count() - before, 0) << "cipher " << int(s.cipher);
  }
}

}  // namespace
}  // namespace tarnlink::openvpn
