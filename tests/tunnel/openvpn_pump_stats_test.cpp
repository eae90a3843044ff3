// The OpenVPN pump's figures, apart from its threads: the traffic report
// line of the timers thread and the statistics read from the counters.
#include "tunnel/openvpn_pump.hpp"

#include <gtest/gtest.h>

namespace tarnlink::tunnel {
namespace {

// A session error is the tunnel's failure with its whole chain, as every
// other failure of the pump is, not only its outermost message.
TEST(OpenVpnPump, ASessionFailureKeepsItsWholeChain) {
  auto pump = device::PumpThreads::create();
  ASSERT_TRUE(pump.has_value());
  record_session_failure(*pump->state(), Error::msg("inner").context("outer"));
  EXPECT_FALSE(pump->state()->running());
  EXPECT_EQ(pump->state()->failure(), std::optional<std::string>("outer: inner"));
}

TEST(OpenVpnPump, TrafficReport) {
  auto quiet_peer = traffic_report(30.0, 100 * 1024, 0, 1, 0, 2, 3, 4);
  EXPECT_EQ(quiet_peer.line,
            "openvpn: tx 0.03 Mbit/s, rx 0.00 Mbit/s, dropped 1 undecryptable (0 compression), 2 replayed, 3 "
            "unencryptable, 4 tun write errors");
  EXPECT_EQ(quiet_peer.warning,
            "openvpn: 100 KiB sent and nothing received in 30s \u2014 the tunnel is up but the peer is not answering "
            "its data channel");
  EXPECT_EQ(traffic_report(30.0, 0, 0, 0, 0, 0, 0, 0).warning, "");
  EXPECT_EQ(traffic_report(30.0, 10, 10, 0, 0, 0, 0, 0).warning, "");
}

// The statistics read the clock the tunnel's session runs on: the time
// since the last inbound packet is told in that clock's wall time, not the
// process's.
TEST(OpenVpnPump, StatisticsReadTheTunnelsClock) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<FakeClock>();
  OpenVpnPumpShared shared;
  shared.clock = clock;
  shared.counters = std::make_shared<OpenVpnPumpCounters>();
  shared.counters->last_rx_ms.store(unix_ms(clock->wall()));
  clock->advance(2500ms);
  EXPECT_EQ(pump_stats(shared).last_handshake, Duration(2500ms));
}

}  // namespace
}  // namespace tarnlink::tunnel
