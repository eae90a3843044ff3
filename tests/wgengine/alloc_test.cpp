// Checks that transport data paths do not allocate, counting both C++
// allocations and OpenSSL's (support/alloc_counter.hpp).
#include <gtest/gtest.h>

#include <vector>

#include "support/alloc_counter.hpp"
#include "test_util.hpp"
#include "wgengine/engine.hpp"

namespace {

using namespace tarnlink::wg;
using tarnlink::FakeClock;
using tarnlink::testing::allocation_count;
using tarnlink::testing::openssl_allocations_counted;

// A full handshake runs first, so setup allocations happen before counting. The loop then encrypts
// and decrypts a 1420-byte packet each way 200 times, with a timer update every 10 ms of fake
// time, and must add no allocations. The test is skipped when OpenSSL's allocations cannot be
// counted, since a zero count would then prove nothing.
TEST(Allocations, EncapsulateAndDecapsulateDoNotAllocate) {
  if (!openssl_allocations_counted()) GTEST_SKIP() << "OpenSSL allocated before the hooks could be installed";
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
  // Copies the result out, because each handshake step writes into the same wire buffer, which the
  // next call overwrites.
  auto copy = [](const Outcome& r) { return std::vector<std::uint8_t>(r->data.begin(), r->data.end()); };
  init = copy(a->format_handshake_initiation(wire, true));
  resp = copy(b->decapsulate(init, wire));
  keepalive = copy(a->decapsulate(resp, wire));
  ASSERT_EQ(b->decapsulate(keepalive, out)->action, Action::Done);
  const auto packet = wgtest::ipv4(1420);

  const long before = allocation_count();
  for (int i = 0; i < 200; ++i) {
    for (auto* pair : {&a, &b}) {
      auto& from = *pair;
      // to is the other session of the pair, so both directions are measured.
      auto& to = pair == &a ? b : a;
      Outcome r = from->encapsulate(packet, wire);
      ASSERT_TRUE(r && r->action == Action::WriteToNetwork);
      Outcome got = to->decapsulate(r->data, out);
      ASSERT_TRUE(got && got->action == Action::WriteToTunnelV4);
    }
    clock->advance(std::chrono::milliseconds(10));
    ASSERT_TRUE(a->update_timers(wire).has_value());
  }
  // Any allocation in encapsulate, decapsulate or update_timers during the loop shows up as a
  // nonzero difference.
  EXPECT_EQ(allocation_count() - before, 0);
}

}  // namespace
