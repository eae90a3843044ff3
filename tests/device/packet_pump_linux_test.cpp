// Stopping a pump whose TUN reader is blocked in its read: the interrupt
// event wakes it. Needs root and a namespace of the test's own; skips
// otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <array>
#include <future>
#include <system_error>

#include "device/device.hpp"
#include "device/packet_pump.hpp"
#include "support/netns_support.hpp"
#include "platform/udp.hpp"

namespace tarnlink::device {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

TEST(PumpThreadsTun, StopWakesTheBlockedTunReadAndJoins) {
  if (auto why = tt::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  tt::Netns ns(tt::unique_name("tlk-pthr-"));
  ASSERT_TRUE(ns.ok());
  tt::EnterNetns enter(ns.name());
  ASSERT_TRUE(enter.ok());
  device::TunPlan plan;
  plan.addresses = {*net::IpNet::parse("10.234.0.2/24")};
  auto device = device::open_tun_device(plan);
  ASSERT_TRUE(device) << device.error().chain();
  std::weak_ptr<platform::TunDevice> weak = *device;

  // Nothing is routed to the device: its reader waits until woken.
  struct Read {
    device::TunDevicePtr device;
    std::shared_ptr<std::atomic<int>> outcome;  // 0 waiting, 1 interrupted, 2 other
    PumpPass operator()(PumpState& state, PumpBuffers&) {
      auto got = device->receive(state.interrupt());
      if (got) return PumpPass::Again;
      outcome->store(platform::is_interrupted(got.error()) ? 1 : 2);
      return PumpPass::End;
    }
  };
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto threads = PumpThreads::create();
  ASSERT_TRUE(threads);
  std::vector<PumpThread> list;
  list.push_back(pump_thread("tun-reader", {}, Read{std::move(*device), outcome}));
  ASSERT_TRUE(threads->start(std::move(list)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outcome->load(), 0);

  auto stopped = std::async(std::launch::async, [&] { return threads->stop(); });
  if (stopped.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the TUN read was not woken";
    // A packet into the device ends the read, and the reader sees the flag.
    auto socket = platform::UdpSocket::create_v4();
    ASSERT_TRUE(socket);
    const std::array<uint8_t, 1> byte{0};
    (void)socket->send_to(byte, net::SocketAddrV4{net::Ipv4Addr(10, 234, 0, 9), 9});
  }
  EXPECT_EQ(stopped.get(), std::optional<size_t>(0));
  EXPECT_EQ(outcome->load(), 1);
  EXPECT_TRUE(weak.expired()) << "the reader still holds the device";
}

// Both pumps' socket readers read a failed receive the same way: a quiet
// socket and an ICMP error pass, an oversized datagram is dropped, the rest
// ends the thread. Host and network unreachable used to end the WireGuard
// pump's reader. (The system's own codes, as Linux gives them.)
TEST(PumpBatch, EveryReceiveFailureIsReadOneWay) {
  struct Case {
    std::errc code;
    ReceiveFailure expected;
  };
  const Case cases[] = {
      {std::errc::timed_out, ReceiveFailure::Quiet},
      {std::errc::resource_unavailable_try_again, ReceiveFailure::Quiet},
      {std::errc::connection_refused, ReceiveFailure::Unreachable},
      {std::errc::connection_reset, ReceiveFailure::Unreachable},
      {std::errc::host_unreachable, ReceiveFailure::Unreachable},
      {std::errc::network_unreachable, ReceiveFailure::Unreachable},
      {std::errc::message_size, ReceiveFailure::Oversized},
      {std::errc::bad_file_descriptor, ReceiveFailure::Fatal},
      {std::errc::network_down, ReceiveFailure::Fatal},
  };
  for (const auto& c : cases) {
    const Error e = Error::os(std::make_error_code(c.code)).context("receiving");
    EXPECT_EQ(classify_receive_failure(e), c.expected) << std::make_error_code(c.code).message();
  }
  EXPECT_EQ(classify_receive_failure(Error::msg("no code")), ReceiveFailure::Fatal);
}

}  // namespace
}  // namespace tarnlink::device
