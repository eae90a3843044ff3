// The cases both pumps must pass alike, each run against the WireGuard pump
// and the OpenVPN pump on their real threads (pump_peers.hpp): a burst
// carried whole both ways, a packet too large to seal and a datagram too
// long to receive each dropped alone, a data thread that ends, and a pump
// let go without a stop. Each runs in a namespace of the test's own with the
// runtime's TUN device; needs root, skips otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "pump_peers.hpp"
#include "support/netns_support.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

class Pumps : public ::testing::TestWithParam<tt::PumpProtocol> {
 protected:
  void SetUp() override {
    ns_.emplace("pumps");
    if (!ns_->ok()) GTEST_SKIP() << ns_->why();
    pump_ = GetParam().make();
    auto started = pump_->start();
    ASSERT_TRUE(started) << started.error().chain();
  }
  void TearDown() override {
    pump_.reset();
    ns_.reset();
  }

  static bool tun_device_exists() { return tt::run({"ip", "link", "show", std::string(device::kTunAdapterName)}) == 0; }

  // Has the peer send an echo request to our side and waits for the reply.
  bool echo_answered(std::uint16_t id, std::size_t payload) {
    const auto request = tt::icmp_echo(pump_->peer_inner(), pump_->our_inner(), id, 1, payload);
    return pump_->send(request) &&
           pump_->until(10s, [&](std::span<const std::uint8_t> p) { return tt::is_echo_reply_to(p, request); });
  }

  std::optional<tt::NetnsScope> ns_;
  std::unique_ptr<tt::PumpUnderTest> pump_;
};

// A burst from the peer lands in the socket's queue and leaves it in
// batches: every request reaches the device and every reply comes back
// once, and the statistics count each request's bytes once.
TEST_P(Pumps, ABurstFromThePeerIsCarriedWholeBothWays) {
  ASSERT_TRUE(pump_->carrying());
  constexpr std::uint16_t kBurst = 48;
  std::vector<std::vector<std::uint8_t>> requests;
  for (std::uint16_t seq = 1; seq <= kBurst; ++seq)
    requests.push_back(tt::icmp_echo(pump_->peer_inner(), pump_->our_inner(), 9, seq, 1000));
  const TunnelStats before = pump_->stats();
  const std::uint64_t dropped_before = pump_->dropped_datagrams();
  for (const auto& r : requests) ASSERT_TRUE(pump_->send(r));

  std::vector<int> replies(kBurst, 0);
  std::size_t answered = 0;
  auto count = [&](std::span<const std::uint8_t> p) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (tt::is_echo_reply_to(p, requests[i]) && replies[i]++ == 0) ++answered;
    }
    return answered == kBurst;
  };
  ASSERT_TRUE(pump_->until(10s, count)) << answered << " of " << kBurst << " answered";
  pump_->until(300ms, [&](std::span<const std::uint8_t> p) {
    count(p);
    return false;
  });
  EXPECT_THAT(replies, ::testing::Each(1)) << "a reply came twice";

  const TunnelStats after = pump_->stats();
  const std::uint64_t burst_bytes = kBurst * requests[0].size();
  EXPECT_EQ(after.rx_bytes - before.rx_bytes, burst_bytes);
  // The kernel may send packets of its own.
  EXPECT_GE(after.tx_bytes - before.tx_bytes, burst_bytes);
  EXPECT_EQ(pump_->dropped_datagrams(), dropped_before);
  EXPECT_EQ(pump_->failure(), std::nullopt);
}

// With an MTU above the pump's buffers, the kernel hands over a packet the
// pump cannot seal: it is dropped and counted, never reaches the peer, and
// the packets after it go through.
TEST_P(Pumps, AnOversizedTunPacketIsDroppedAlone) {
  ASSERT_TRUE(pump_->carrying());
  ASSERT_EQ(tt::run({"ip", "link", "set", std::string(device::kTunAdapterName), "mtu", "9000"}), 0);
  tt::run({"ping", "-c", "1", "-s", "5000", "-W", "1", pump_->peer_inner()}, "/dev/null", 5s);
  EXPECT_TRUE(tt::eventually([&] { return pump_->unsealed_packets() == 1; }, 2s))
      << pump_->unsealed_packets() << " packets not sealed";

  std::size_t longest = 0;
  const auto echo = tt::icmp_echo(pump_->peer_inner(), pump_->our_inner(), 8, 1, 1200);
  ASSERT_TRUE(pump_->send(echo));
  EXPECT_TRUE(pump_->until(10s, [&](std::span<const std::uint8_t> p) {
    longest = std::max(longest, p.size());
    return tt::is_echo_reply_to(p, echo);
  }));
  EXPECT_LE(longest, echo.size()) << "the oversized packet reached the peer";
  EXPECT_EQ(pump_->failure(), std::nullopt);
}

// A data datagram longer than the pump's receive buffer (4352 bytes for
// OpenVPN, 1700 for WireGuard) is dropped and counted, and the datagram
// after it is taken.
TEST_P(Pumps, ADatagramLongerThanTheReceiveBufferIsDroppedAndCounted) {
  ASSERT_TRUE(pump_->carrying());
  const std::uint64_t before = pump_->dropped_datagrams();
  ASSERT_TRUE(pump_->send_raw(pump_->data_datagram(6000)));
  EXPECT_TRUE(echo_answered(10, 1000));
  EXPECT_EQ(pump_->dropped_datagrams() - before, 1u);
  EXPECT_EQ(pump_->failure(), std::nullopt);
}

TEST_P(Pumps, ADataThreadThatEndsMarksTheDataPathDead) {
  EXPECT_EQ(pump_->failure(), std::nullopt);
  // Removing the interface under the pump fails its TUN reads for good.
  ASSERT_EQ(tt::run({"ip", "link", "del", std::string(device::kTunAdapterName)}), 0);
  EXPECT_TRUE(tt::eventually([&] { return pump_->failure().has_value(); }, 10s));
  ASSERT_NE(pump_->failure(), std::nullopt);
  EXPECT_TRUE(pump_->failure()->starts_with(pump_->tun_read_failure())) << *pump_->failure();
  EXPECT_FALSE(pump_->healthy());
  EXPECT_TRUE(tt::finishes_within(10s, [&] { pump_->stop(); }));
}

TEST_P(Pumps, DestroyingAnUnstoppedPumpStopsIt) {
  EXPECT_TRUE(tt::finishes_within(10s, [&] { pump_->drop(); }));
  EXPECT_FALSE(tun_device_exists()) << "a pump thread still holds the TUN device";
}

INSTANTIATE_TEST_SUITE_P(, Pumps, ::testing::Values(tt::kWireGuardPump, tt::kOpenVpnPump),
                         [](const ::testing::TestParamInfo<tt::PumpProtocol>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarnlink::tunnel
