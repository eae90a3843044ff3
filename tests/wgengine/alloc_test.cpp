// Checks that transport data paths do not allocate, counting both C++
// allocations and OpenSSL's (through its memory hooks, which must be
// installed before OpenSSL allocates anything: done at static init here).
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "test_util.hpp"
#include "wgengine/engine.hpp"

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

namespace {

using namespace tarnlink::wg;
using tarnlink::crypto::FakeClock;

TEST(Allocations, EncapsulateAndDecapsulateDoNotAllocate) {
  if (!g_openssl_hooked) GTEST_SKIP() << "OpenSSL allocated before the hooks could be installed";
  auto clock = std::make_shared<FakeClock>();
  auto make = [&](const Key& priv, const Key& peer) {
    SessionConfig c;
    c.static_private = priv;
    c.peer_public = peer;
    c.clock = clock;
    return std::move(*Session::create(c));
  };
  const Key ka = x25519_generate(), kb = x25519_generate();
  Key pa, pb;
  ASSERT_TRUE(x25519_public(ka, pa));
  ASSERT_TRUE(x25519_public(kb, pb));
  auto a = make(ka, pb);
  auto b = make(kb, pa);
  std::array<std::uint8_t, kMaxDatagram> wire{}, out{};
  std::vector<std::uint8_t> init, resp, keepalive;
  auto copy = [](const Outcome& r) { return std::vector<std::uint8_t>(r->data.begin(), r->data.end()); };
  init = copy(a->format_handshake_initiation(wire, true));
  resp = copy(b->decapsulate(init, wire));
  keepalive = copy(a->decapsulate(resp, wire));
  ASSERT_EQ(b->decapsulate(keepalive, out)->action, Action::Done);
  const auto packet = wgtest::ipv4(1420);

  const long before = g_allocations.load();
  for (int i = 0; i < 200; ++i) {
    for (auto* pair : {&a, &b}) {
      auto& from = *pair;
      auto& to = pair == &a ? b : a;
      Outcome r = from->encapsulate(packet, wire);
      ASSERT_TRUE(r && r->action == Action::WriteToNetwork);
      Outcome got = to->decapsulate(r->data, out);
      ASSERT_TRUE(got && got->action == Action::WriteToTunnelV4);
    }
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(a->update_timers(wire).has_value());
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
