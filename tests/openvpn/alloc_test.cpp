// Checks that the data channel's packet path allocates nothing, counting
// both C++ allocations and OpenSSL's (through its memory hooks, installed at
// static initialisation before OpenSSL allocates anything).
//
// This file owns the test binary's replacement of operator new and
// OpenSSL's memory functions: further allocation tests of this folder
// belong here.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "openvpn/dataplane.hpp"

namespace {

std::atomic<long> g_allocations{0};

void* counting_malloc(std::size_t n, const char*, int) {
  ++g_allocations;
  return std::malloc(n);
}
void* counting_realloc(void* p, std::size_t n, const char*, int) {
  ++g_allocations;
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

const bool g_openssl_hooked = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free) == 1;

}  // namespace

// The replacements pair malloc with free; GCC cannot see that through the
// replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tarnlink::openvpn {
namespace {

TEST(DataChannelAllocations, SealAndOpenAllocateNothing) {
  if (!g_openssl_hooked) GTEST_SKIP() << "OpenSSL allocated before the hooks could be installed";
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

    const long before = g_allocations.load();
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
    EXPECT_EQ(g_allocations.load() - before, 0) << "cipher " << int(s.cipher);
  }
}

}  // namespace
}  // namespace tarnlink::openvpn
