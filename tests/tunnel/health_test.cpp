// One health table for both runtimes' pumps, the userspace WireGuard pump
// and the OpenVPN pump, on their real threads: a data thread that throws, a
// thread that ends on its own, and a thread that cannot start. Each runs in
// a namespace of the test's own with the runtime's TUN device, against a
// peer on loopback (pump_peers.hpp). Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "pump_peers.hpp"
#include "support/netns_support.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

enum class Fault { Throws, EndsCleanly, CannotStart };

struct Case {
  const tt::PumpProtocol& protocol;
  Fault fault;
  size_t thread;  // which thread, in start order
};

TEST(RuntimeHealth, AThreadThatEndsOrCannotStartIsAFailureInBothRuntimes) {
  if (auto why = tt::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const tt::PumpProtocol& wireguard = tt::kWireGuardPump;
  const tt::PumpProtocol& openvpn = tt::kOpenVpnPump;
  const Case cases[] = {
      {wireguard, Fault::Throws, 1},      {wireguard, Fault::EndsCleanly, 2}, {wireguard, Fault::Throws, 2},
      {wireguard, Fault::CannotStart, 1}, {openvpn, Fault::Throws, 1},        {openvpn, Fault::EndsCleanly, 0},
      {openvpn, Fault::EndsCleanly, 2},   {openvpn, Fault::CannotStart, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fault {} in thread {}", c.protocol.name, static_cast<int>(c.fault), c.thread));
    tt::Netns ns(tt::unique_name("tlk-health-"));
    ASSERT_TRUE(ns.ok());
    tt::EnterNetns enter(ns.name());
    ASSERT_TRUE(enter.ok());
    auto runtime = c.protocol.make();
    const std::string name = runtime->threads()[c.thread];

    size_t index = 0;
    auto hook = [&](device::PumpThread& t) -> Result<void> {
      if (index++ != c.thread) return {};
      switch (c.fault) {
        case Fault::Throws:
          t.loop = [](device::PumpState&) { throw std::runtime_error("boom"); };
          break;
        case Fault::EndsCleanly:
          t.loop = [](device::PumpState&) {};
          break;
        case Fault::CannotStart:
          return fail("no more threads");
      }
      return {};
    };
    auto started = runtime->start(hook);
    if (c.fault == Fault::CannotStart) {
      ASSERT_FALSE(started);
      EXPECT_TRUE(started.error().chain().ends_with("starting thread " + name + ": no more threads"))
          << started.error().chain();
      EXPECT_FALSE(runtime->healthy());
      EXPECT_NE(tt::run({"ip", "link", "show", "Tarnlink"}), 0) << "a started thread still holds the TUN device";
      continue;
    }
    ASSERT_TRUE(started) << started.error().chain();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (runtime->healthy() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(runtime->healthy());
    EXPECT_EQ(runtime->failure(), std::optional<std::string>(c.fault == Fault::Throws
                                                                 ? name + " ended by an exception: boom"
                                                                 : name + " ended"));
    runtime->stop();
  }
}

}  // namespace
}  // namespace tarnlink::tunnel
