// The OpenVPN pump's threads in process: brought up against the scripted
// server behind a loopback socket, in a namespace of the test's own that
// holds the TUN device; an echo request in, the kernel's reply out, bad
// datagrams dropped on the way, the exit notification at stop; and a thread
// that cannot start leaving nothing running. Needs root; skips otherwise.
// pumps_test.cpp has the cases both pumps share.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/netns_support.hpp"
#include "openvpn_pump_support.hpp"
#include "tunnel/wireguard_pump.hpp"
#include "platform/udp.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
using openvpn::Session;
using openvpn::testing::ScriptedServer;
using openvpn::testing::ServerPeer;

// The address the scripted server pushes, and its side of the subnet.
constexpr const char* kOurInner = "10.8.0.6";
constexpr const char* kServerInner = "10.8.0.1";

class OpenVpnPumpThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_.emplace("ovpump");
    if (!ns_->ok()) GTEST_SKIP() << ns_->why();
  }
  void TearDown() override { ns_.reset(); }

  bool tun_device_exists() const {
    return tt::run({"ip", "-n", ns_->name(), "link", "show", std::string(device::kTunAdapterName)}) == 0;
  }

  std::optional<tt::NetnsScope> ns_;
};

bool echo_reply_delivered(const ScriptedServer& s, const std::vector<std::uint8_t>& request) {
  for (const auto& p : s.delivered)
    if (tt::is_echo_reply_to(p, request)) return true;
  return false;
}

std::uint64_t dropped_by_session(const OpenVpnPump& p) {
  return p.read_session([](const Session& s) { return s.live_key_counters().dropped; });
}

TEST_F(OpenVpnPumpThreads, CarriesPacketsBothWaysDropsBadDatagramsAndSaysGoodbye) {
  ServerPeer peer;
  ASSERT_TRUE(peer.ok());
  auto started = tt::start_openvpn_pump_against(peer);
  ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
  std::optional<OpenVpnPump> t(std::move(*started));
  EXPECT_EQ(pump_failure(*t), std::nullopt);
  EXPECT_TRUE(tun_device_exists());

  const auto first = tt::icmp_echo(kServerInner, kOurInner, 5, 1, 64);
  ASSERT_TRUE(peer.send_packet(first));
  EXPECT_TRUE(peer.until(10s, [&](const ScriptedServer& s) { return echo_reply_delivered(s, first); }));

  // Longer than any datagram of ours, and a data datagram that does not
  // open: each dropped and counted, and the tunnel goes on.
  ASSERT_TRUE(peer.send_raw(std::vector<std::uint8_t>(6000, 0x48)));
  std::vector<std::uint8_t> garbage(100, 0xA5);
  garbage[0] = 0x48;  // data, version 2, key 0
  ASSERT_TRUE(peer.send_raw(garbage));
  const auto second = tt::icmp_echo(kServerInner, kOurInner, 5, 2, 1000);
  ASSERT_TRUE(peer.send_packet(second));
  EXPECT_TRUE(peer.until(10s, [&](const ScriptedServer& s) { return echo_reply_delivered(s, second); }));
  EXPECT_EQ(t->counters().oversized.load(), 1u);
  EXPECT_EQ(dropped_by_session(*t), 1u);

  // A control datagram of a session not the server's is dropped and does
  // not count as inbound traffic.
  const std::uint64_t last_rx = t->counters().last_rx_ms.load();
  std::this_thread::sleep_for(20ms);
  const std::vector<std::uint8_t> foreign = {0x20, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0};  // P_CONTROL_V1
  ASSERT_TRUE(peer.send_raw(foreign));
  EXPECT_TRUE(tt::eventually(
      [&] { return t->read_session([](const Session& s) { return s.channel().rejected().unknown_session == 1; }); },
      5s));
  EXPECT_EQ(t->counters().last_rx_ms.load(), last_rx);

  // A burst, taken and answered in batches: every request gets its reply.
  std::vector<std::vector<std::uint8_t>> burst;
  for (std::uint16_t seq = 3; seq < 43; ++seq) burst.push_back(tt::icmp_echo(kServerInner, kOurInner, 5, seq, 1200));
  for (const auto& request : burst) ASSERT_TRUE(peer.send_packet(request));
  EXPECT_TRUE(peer.until(10s, [&](const ScriptedServer& s) {
    return std::ranges::all_of(burst, [&](const auto& request) { return echo_reply_delivered(s, request); });
  }));
  EXPECT_EQ(pump_failure(*t), std::nullopt);

  const TunnelStats stats = pump_stats(*t);
  EXPECT_GE(stats.rx_bytes, first.size() + second.size());
  EXPECT_GE(stats.tx_bytes, first.size() + second.size());

  stop_pump(*t);
  EXPECT_TRUE(peer.until(5s, [](const ScriptedServer& s) { return s.exit_notifications == 1; }));
  t.reset();
  EXPECT_FALSE(tun_device_exists()) << "a pump thread still holds the TUN device";
}

// Each data thread's counters lie on cache lines of their own, in both
// pumps: no line holds a counter of each thread.
TEST(OpenVpnPumpPieces, EachDataThreadsCountersLieOnCacheLinesOfTheirOwn) {
  auto line = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) / device::kCacheLine; };
  auto last_line = [&](const auto& field) { return line(reinterpret_cast<const char*>(&field) + sizeof(field) - 1); };
  const auto ovpn = std::make_shared<OpenVpnPumpCounters>();
  EXPECT_LT(last_line(ovpn->unencryptable), line(&ovpn->rx_bytes));
  EXPECT_LT(last_line(ovpn->oversized), line(ovpn.get()) + sizeof(OpenVpnPumpCounters) / device::kCacheLine);
  const auto wg = std::make_shared<WgPumpCounters>();
  EXPECT_LT(last_line(wg->max_tun_read), line(&wg->udp_recv_packets));
  EXPECT_LT(last_line(wg->max_tun_write), line(wg.get()) + sizeof(WgPumpCounters) / device::kCacheLine);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ovpn.get()) % device::kCacheLine, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wg.get()) % device::kCacheLine, 0u);
}

TEST_F(OpenVpnPumpThreads, AThreadThatCannotStartLeavesNothingRunning) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    ServerPeer peer;
    ASSERT_TRUE(peer.ok());
    int calls = 0;
    auto starter = [&](device::PumpThread&) -> Result<void> {
      if (calls++ == failing) return fail("no more threads");
      return {};
    };
    auto t = tt::start_openvpn_pump_against(peer, starter);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain(), std::string("starting thread ") +
                                     (failing == 1 ? "tlnk-ovpn-udp2tun" : "tlnk-ovpn-timers") + ": no more threads");
    EXPECT_FALSE(tun_device_exists()) << "a started thread still holds the TUN device";
    // A tunnel that never ran sends no exit notification.
    EXPECT_FALSE(peer.until(300ms, [](const ScriptedServer& s) { return s.exit_notifications > 0; }));
  }
}

}  // namespace
}  // namespace tarnlink::tunnel
