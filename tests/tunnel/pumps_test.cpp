// The cases both pumps must pass alike, each run against the WireGuard pump
// and the OpenVPN pump on their real threads (pump_peers.hpp): a burst
// carried whole both ways, a packet too large to seal and a datagram too
// long to receive each dropped alone, the socket reader's tries for more
// that never wait on the socket, a data thread that ends, and a pump let go
// without a stop. Each runs in a namespace of the test's own with the
// runtime's TUN device; needs root, skips otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "pump_peers.hpp"
#include "support/netns_support.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

// A TCP segment of `payload` bytes with ACK alone set, from `src` port
// 40000 to `dst` port 9, where nothing listens: a socket reader takes it as
// part of a train with more to come, and the kernel answers it with a
// reset whose sequence number is `ack`.
std::vector<std::uint8_t> tcp_segment(const char* src, const char* dst, std::uint32_t ack, std::size_t payload) {
  std::array<std::uint8_t, 4> from{}, to{};
  ::inet_pton(AF_INET, src, from.data());
  ::inet_pton(AF_INET, dst, to.data());
  const auto length = static_cast<std::uint16_t>(40 + payload);
  std::vector<std::uint8_t> p(length);
  ByteWriter w(p);
  w.u16be(0x4500);
  w.u16be(length);
  w.u32be(0x4000);  // DF
  w.u8(64);
  w.u8(6);     // TCP
  w.u16be(0);  // checksum
  w.bytes(from);
  w.bytes(to);
  w.u16be(40000);
  w.u16be(9);
  w.u32be(1);
  w.u32be(ack);
  w.u8(5 << 4);
  w.u8(0x10);  // ACK
  w.u16be(0xffff);
  w.u32be(0);  // checksum, urgent pointer
  for (std::size_t i = 0; i < payload; ++i) w.u8(static_cast<std::uint8_t>(i));
  ByteWriter(MutBytes(p).subspan(10)).u16be(tt::checksum(p.data(), 20));
  // Over the pseudo-header: the addresses, the protocol and the length.
  std::vector<std::uint8_t> summed(12 + length - 20);
  ByteWriter pseudo(summed);
  pseudo.bytes(from);
  pseudo.bytes(to);
  pseudo.u16be(6);
  pseudo.u16be(static_cast<std::uint16_t>(length - 20));
  pseudo.bytes(Bytes(p).subspan(20));
  ByteWriter(MutBytes(p).subspan(36)).u16be(tt::checksum(summed.data(), summed.size()));
  return p;
}

// Whether `p` is a TCP reset with sequence number `seq`.
bool is_reset(Bytes p, std::uint32_t seq) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl + 20 > p.size()) return false;
  ByteReader tcp(p.subspan(ihl));
  std::uint32_t got = 0;
  std::uint8_t flags = 0;
  return tcp.skip(4) && tcp.u32be(got) && tcp.skip(5) && tcp.u8(flags) && (flags & 0x04) != 0 && got == seq;
}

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

// After each receive the socket reader tries for more datagrams before it
// writes, at once or, in the hold for the rest of a TCP train, after a
// short sleep; neither try waits on the socket. With the socket's receives
// waiting 5 s, a lone echo request and a train of TCP segments (whose tail
// the reader holds for) are each answered well within a second: the bound
// catches a wait for the time-out and measures no speed.
TEST_P(Pumps, TheReadersTriesForMoreNeverWaitOnTheSocket) {
  ASSERT_TRUE(pump_->carrying());
  ASSERT_TRUE(pump_->socket().set_recv_timeout(5s));
  // Sends the packets and waits (10 s at most) for the last one's answer;
  // answers the milliseconds that took, -1 for no answer.
  auto answer_ms = [&](const std::vector<std::vector<std::uint8_t>>& packets, auto answers_last) -> std::int64_t {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : packets) {
      if (!pump_->send(p)) return -1;
    }
    if (!pump_->until(10s, answers_last)) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };

  const auto echo = tt::icmp_echo(pump_->peer_inner(), pump_->our_inner(), 11, 1, 200);
  const auto lone = answer_ms({echo}, [&](std::span<const std::uint8_t> p) { return tt::is_echo_reply_to(p, echo); });
  EXPECT_TRUE(lone >= 0 && lone < 1000) << "a lone datagram answered after " << lone << " ms (-1: never)";

  constexpr std::uint32_t kTrain = 16;
  std::vector<std::vector<std::uint8_t>> train;
  for (std::uint32_t i = 0; i < kTrain; ++i)
    train.push_back(tcp_segment(pump_->peer_inner(), pump_->our_inner(), 7000 + i, 1000));
  const auto end = answer_ms(train, [&](std::span<const std::uint8_t> p) { return is_reset(p, 7000 + kTrain - 1); });
  EXPECT_TRUE(end >= 0 && end < 1000) << "the end of a train answered after " << end << " ms (-1: never)";
  EXPECT_EQ(pump_->failure(), std::nullopt);

  // The receives go back to a short wait and the one waiting now is woken,
  // so that the stop need not wait out the 5 s.
  ASSERT_TRUE(pump_->socket().set_recv_timeout(200ms));
  EXPECT_TRUE(echo_answered(12, 100));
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
