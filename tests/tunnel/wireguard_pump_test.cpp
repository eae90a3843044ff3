// The userspace WireGuard pump: the report line, the AllowedIPs source
// filter, and what only this pump does when running, in a namespace of the
// test's own against an in-process engine peer on loopback (those tests
// need root and skip otherwise); pumps_test.cpp has the cases both pumps
// share.
#include "tunnel/wireguard_pump.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "device/device.hpp"
#include "log/log.hpp"
#include "platform/fs.hpp"
#include "platform/udp.hpp"
#include "pump_peers.hpp"
#include "support/netns_support.hpp"
#include "wgengine/engine.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

// ---- start line ----

// The start line names the kind of build that runs: a debug build says so.
TEST(PumpStart, TheStartLineNamesTheKindOfBuild) {
#ifdef NDEBUG
  const std::string kind = "release";
#else
  const std::string kind = "debug";
#endif
  tt::TempDir dir("startline");
  const std::string path = (dir.path() / "log").string();
  auto file = platform::OutputFile::create_truncate(dir.path() / "log");
  ASSERT_TRUE(file);
  log::init(log::Filter::parse("info"), log::Style::Never, std::move(*file));
  // An IPv6 endpoint is refused right after the line.
  EXPECT_FALSE(open_pump_socket(*net::SocketAddr::parse("[::1]:51820")));
  log::init(log::Filter::parse("info"), log::Style::Never, std::nullopt);
  EXPECT_NE(tt::read_file(path).find("pump: " + kind + " build running from "), std::string::npos)
      << tt::read_file(path);
}

// ---- report line ----

TEST(PumpReport, FormatsTheDifferencesSinceThePreviousReport) {
  WgPumpTotals before{.tun_read_packets = 100, .tun_read_us = 1'000'000, .udp_send_us = 5'000,
                      .udp_recv_packets = 200, .udp_recv_us = 2'000'000, .tun_write_packets = 190,
                      .tun_write_us = 7'000, .decap_errors = 1, .encap_us = 9'000, .decap_us = 11'000,
                      .tx_bytes = 1'000'000, .rx_bytes = 2'000'000};
  WgPumpTotals now = before;
  now.tun_read_packets += 4000;
  now.tun_read_us += 4'999'999;  // 4999 ms: integer division
  now.udp_send_us += 12'345;
  now.udp_recv_packets += 3000;
  now.udp_recv_us += 5'100'000;
  now.tun_write_packets += 2990;
  now.tun_write_us += 999;
  now.decap_errors += 10;
  now.encap_us += 40'000;
  now.decap_us += 30'500;
  now.tx_bytes += 6'500'000;
  now.rx_bytes += 3'250'000;
  WgPumpMaxima maxima{.tun_read = 1420, .udp_recv = 1452, .tun_write = 1400};
  EXPECT_EQ(format_pump_report(now, before, maxima, 5200ms, std::chrono::nanoseconds(17'999'999'999)),
            "pump: tx 10.00 Mbit/s (tun-read 4000 pkt/4999ms max 1420B, udp-send 12ms), rx 5.00 Mbit/s (udp-recv "
            "3000 pkt/5100ms max 1452B, tun-write 2990 pkt/0ms max 1400B), crypt 40/30ms, decap errs 10, "
            "handshake 17s ago");
}

TEST(PumpReport, EdgeCases) {
  struct Case {
    const char* name;
    WgPumpTotals now, before;
    std::chrono::nanoseconds elapsed;
    std::optional<std::chrono::nanoseconds> handshake;
    const char* want;
  };
  const Case cases[] = {
      {"no handshake yet", {}, {}, 5s, std::nullopt,
       "pump: tx 0.00 Mbit/s (tun-read 0 pkt/0ms max 0B, udp-send 0ms), rx 0.00 Mbit/s (udp-recv 0 pkt/0ms max 0B, "
       "tun-write 0 pkt/0ms max 0B), crypt 0/0ms, decap errs 0, handshake never ago"},
      // The engine's totals start afresh with a new session: no negative rates.
      {"totals behind the remembered ones", {.decap_errors = 1, .tx_bytes = 10},
       {.decap_errors = 5, .tx_bytes = 1'000'000, .rx_bytes = 7}, 5s, 0s,
       "pump: tx 0.00 Mbit/s (tun-read 0 pkt/0ms max 0B, udp-send 0ms), rx 0.00 Mbit/s (udp-recv 0 pkt/0ms max 0B, "
       "tun-write 0 pkt/0ms max 0B), crypt 0/0ms, decap errs 0, handshake 0s ago"},
      {"rounding of rates", {.tx_bytes = 3'281'250, .rx_bytes = 1}, {}, 5250ms, 125s,
       "pump: tx 5.00 Mbit/s (tun-read 0 pkt/0ms max 0B, udp-send 0ms), rx 0.00 Mbit/s (udp-recv 0 pkt/0ms max 0B, "
       "tun-write 0 pkt/0ms max 0B), crypt 0/0ms, decap errs 0, handshake 125s ago"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_pump_report(c.now, c.before, {}, c.elapsed, c.handshake), c.want) << c.name;
}

// ---- AllowedIPs source filter ----

std::vector<uint8_t> ipv4_from(const char* src) { return tt::icmp_echo(src, "10.233.0.2", 1, 1, 8); }

std::vector<net::IpNet> nets(std::initializer_list<const char*> texts) {
  std::vector<net::IpNet> v;
  for (const char* t : texts) v.push_back(*net::IpNet::parse(t));
  return v;
}

TEST(AllowedSources, FiltersBySourceAddress) {
  std::vector<uint8_t> v6(40);
  v6[0] = 0x60;
  std::vector<uint8_t> short_v4 = ipv4_from("10.0.0.1");
  short_v4.resize(19);
  struct Case {
    std::vector<net::IpNet> allowed;
    std::vector<uint8_t> packet;
    bool want;
  };
  const std::vector<Case> cases = {
      // Empty means 0.0.0.0/0: every IPv4 source, but never IPv6.
      {{}, ipv4_from("203.0.113.9"), true},
      {{}, v6, false},
      {nets({"0.0.0.0/0"}), ipv4_from("1.2.3.4"), true},
      {nets({"10.233.0.0/24"}), ipv4_from("10.233.0.1"), true},
      {nets({"10.233.0.0/24"}), ipv4_from("10.233.1.1"), false},
      // Host bits of a written network are ignored.
      {nets({"10.233.0.77/24"}), ipv4_from("10.233.0.200"), true},
      {nets({"10.233.0.1/32"}), ipv4_from("10.233.0.1"), true},
      {nets({"10.233.0.1/32"}), ipv4_from("10.233.0.2"), false},
      {nets({"192.168.0.0/16", "10.0.0.0/8"}), ipv4_from("10.200.1.1"), true},
      {nets({"192.168.0.0/16", "10.0.0.0/8"}), ipv4_from("172.16.0.1"), false},
      {nets({"0.0.0.0/1", "128.0.0.0/1"}), ipv4_from("200.1.1.1"), true},
      // IPv6 entries never reach the filter; a list of them alone is empty.
      {nets({"::/0"}), ipv4_from("10.1.1.1"), true},
      {nets({"::/0"}), v6, false},
      {{}, short_v4, false},
      {{}, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(AllowedSources(cases[i].allowed).allows(cases[i].packet), cases[i].want) << "case " << i;
}

// ---- a running pump ----
// (The cases both pumps share are in pumps_test.cpp.)

using tt::WireGuardPeer;
constexpr const char* kPeerInner = WireGuardPeer::kPeerInner;
constexpr const char* kOurInner = WireGuardPeer::kOurInner;

// A namespace with the pump's TUN device (10.233.0.2/24) and a WireGuard
// peer on loopback, driven by the test.
class PumpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_.emplace("pump-u");
    if (!ns_->ok()) GTEST_SKIP() << ns_->why();
    peer_.emplace();
    ASSERT_TRUE(peer_->ok());
    open_device();
  }

  void TearDown() override {
    device_.reset();
    peer_.reset();
    ns_.reset();
  }

  void open_device(std::optional<uint16_t> mtu = std::nullopt) {
    device_.reset();
    device::TunPlan plan;
    plan.addresses = peer_->config().addresses;
    plan.mtu = mtu;
    auto dev = device::open_tun_device(plan);
    ASSERT_TRUE(dev) << dev.error().chain();
    device_ = *dev;
  }

  Result<WgPump> start() {
    std::weak_ptr<platform::TunDevice> weak = device_;
    auto socket = open_pump_socket(net::SocketAddr(peer_->address()));
    if (!socket) return fail(std::move(socket.error()));
    auto pump = start_pump(peer_->config(), std::move(device_), std::move(*socket));
    device_weak_ = weak;
    return pump;
  }

  std::optional<tt::NetnsScope> ns_;
  std::optional<WireGuardPeer> peer_;
  device::TunDevicePtr device_;
  std::weak_ptr<platform::TunDevice> device_weak_;
};

TEST_F(PumpFixture, StopReturnsWithoutTrafficAndReleasesTheDevice) {
  auto pump = start();
  ASSERT_TRUE(pump) << pump.error().chain();
  EXPECT_FALSE(pump_stats(*pump).last_handshake);
  EXPECT_TRUE(tt::finishes_within(10s, [&] { stop_pump(std::move(*pump)); }));
  EXPECT_TRUE(device_weak_.expired()) << "a pump thread still holds the TUN device";
}

TEST_F(PumpFixture, OpeningTheSocketSendsNothingTheStartSendsTheInitiation) {
  auto socket = open_pump_socket(net::SocketAddr(peer_->address()));
  ASSERT_TRUE(socket) << socket.error().chain();
  // The routes may change now: nothing has left yet.
  std::array<uint8_t, wg::kMaxDatagram> buf{};
  EXPECT_FALSE(peer_->socket().recv_from(buf)) << "a datagram left before the pump started";
  auto pump = start_pump(peer_->config(), std::move(device_), std::move(*socket));
  ASSERT_TRUE(pump) << pump.error().chain();
  EXPECT_TRUE(peer_->handshake());
  stop_pump(std::move(*pump));
}

TEST_F(PumpFixture, AMoveAssignedPumpKeepsItsCountersAndState) {
  auto started = start();
  ASSERT_TRUE(started) << started.error().chain();
  WgPump first = std::move(*started);
  // Assigning into a moved-from pump hands over everything it needs.
  *started = std::move(first);
  WgPump& pump = *started;
  EXPECT_EQ(pump.encap_errors(), 0u);
  EXPECT_EQ(pump_failure(pump), std::nullopt);
  ASSERT_EQ(tt::run({"ip", "link", "del", "Tarnlink"}), 0);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pump_failure(pump) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_NE(pump_failure(pump), std::nullopt);
  EXPECT_TRUE(tt::finishes_within(10s, [&] { stop_pump(std::move(pump)); }));
}

// Sends the log into a pipe that nobody reads and that is full already, so
// every record the filter lets through blocks in its write until `release`
// drains the pipe (which also sends the log back to standard error).
class StuckLog {
 public:
  explicit StuckLog(std::string_view filter) {
    fifo_ = dir_.path() / "log.fifo";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    filler_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    auto sink = platform::OutputFile::create_truncate(fifo_);
    EXPECT_TRUE(reader_ >= 0 && filler_ >= 0 && sink);
    if (!sink) return;
    std::vector<char> junk(4096, 'x');
    while (::write(filler_, junk.data(), junk.size()) > 0) {
    }
    while (::write(filler_, junk.data(), 1) > 0) {
    }
    log::init(log::Filter::parse(filter), log::Style::Never, std::move(*sink));
  }
  ~StuckLog() { release(); }

  // Drains the pipe until the log is back on standard error; answers what
  // was written into it.
  std::string release() {
    if (reader_ < 0) return drained_;
    std::atomic<bool> draining{true};
    std::thread drain([&] {
      std::array<char, 4096> b{};
      while (draining.load()) {
        const ssize_t n = ::read(reader_, b.data(), b.size());
        if (n > 0) {
          drained_.append(b.data(), static_cast<size_t>(n));
        } else {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    // Waits for a blocked write to finish before it swaps the destination.
    log::init(log::Filter::parse("info"), log::Style::Never, std::nullopt);
    draining.store(false);
    drain.join();
    std::array<char, 4096> rest{};
    for (ssize_t n; (n = ::read(reader_, rest.data(), rest.size())) > 0;)
      drained_.append(rest.data(), static_cast<size_t>(n));
    ::close(filler_);
    ::close(reader_);
    reader_ = filler_ = -1;
    return drained_;
  }

 private:
  tt::TempDir dir_;
  std::filesystem::path fifo_;
  int reader_ = -1;
  int filler_ = -1;
  std::string drained_;
};

// Whether the session lock can be had within 3 s while the log is stuck:
// the statistics take it. When they do not answer, the log is released so
// that they can.
bool session_lock_free(const WgPump& pump, StuckLog& log) {
  auto stats = std::async(std::launch::async, [&] { return pump_stats(pump); });
  const bool answered = stats.wait_for(3s) == std::future_status::ready;
  if (!answered) log.release();
  stats.wait();
  return answered;
}

TEST_F(PumpFixture, AReportStuckInItsLogWriteHoldsNoLock) {
  auto pump = start();
  ASSERT_TRUE(pump) << pump.error().chain();
  const auto started = std::chrono::steady_clock::now();
  StuckLog log("off,tarnlink_core::tunnel::pump=info");
  // Past the first report: the timers thread now waits in its write.
  std::this_thread::sleep_until(started + 6s);
  const bool free = session_lock_free(*pump, log);
  const std::string written = log.release();
  EXPECT_TRUE(free) << "the session lock was held while the report was written";
  EXPECT_NE(written.find("pump: tx "), std::string::npos) << "no report was written";
  stop_pump(std::move(*pump));
}

TEST_F(PumpFixture, AThreadThatFailsToStartStopsTheOthers) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    if (!device_) open_device();
    std::weak_ptr<platform::TunDevice> weak = device_;
    int calls = 0;
    auto starter = [&](device::PumpThread&) -> Result<void> {
      if (calls++ == failing) return fail("no more threads");
      return {};
    };
    std::optional<Result<WgPump>> pump;
    EXPECT_TRUE(tt::finishes_within(10s, [&] {
      pump.emplace(detail::start_pump_with(peer_->config(), std::move(device_),
                                           *open_pump_socket(net::SocketAddr(peer_->address())), starter));
    }));
    ASSERT_FALSE(*pump);
    EXPECT_EQ(pump->error().chain(),
              std::string("starting thread ") + (failing == 1 ? "tlnk-udp2tun" : "tlnk-timers") + ": no more threads");
    EXPECT_TRUE(weak.expired()) << "a started thread still runs";
  }
}

TEST_F(PumpFixture, BadDatagramsAndForeignSourcesAreDroppedAndCounted) {
  auto pump = start();
  ASSERT_TRUE(pump) << pump.error().chain();
  ASSERT_TRUE(peer_->handshake()) << "no handshake with the pump";

  // Garbage, an oversized datagram and a packet from outside AllowedIPs;
  // then an echo request that the kernel behind the TUN device answers.
  const std::array<uint8_t, 3> runt{1, 2, 3};
  std::vector<uint8_t> huge(4000, 0x04);
  ASSERT_TRUE(peer_->send_raw(runt));
  ASSERT_TRUE(peer_->send_raw(huge));
  ASSERT_TRUE(peer_->send(tt::icmp_echo("10.99.0.1", kOurInner, 7, 1, 32)));
  const auto echo = tt::icmp_echo(kPeerInner, kOurInner, 7, 2, 1000);
  ASSERT_TRUE(peer_->send(echo));
  ASSERT_TRUE(peer_->until(10s, [&](auto p) { return tt::is_echo_reply_to(p, echo); }));
  EXPECT_EQ(pump->counters().decap_errors.load(), 3u);
  EXPECT_EQ(pump->counters().tun_write_packets.load(), 1u);

  // The pump's direction to the peer still works after them, and the
  // statistics show both.
  const auto second = tt::icmp_echo(kPeerInner, kOurInner, 7, 3, 1392);
  ASSERT_TRUE(peer_->send(second));
  ASSERT_TRUE(peer_->until(10s, [&](auto p) { return tt::is_echo_reply_to(p, second); }));
  // (The engine decrypted the foreign packet too; the kernel may send
  // packets of its own.)
  const TunnelStats st = pump_stats(*pump);
  EXPECT_TRUE(st.last_handshake);
  EXPECT_EQ(pump->encap_errors(), 0u);
  EXPECT_GE(st.tx_bytes, echo.size() + second.size());
  EXPECT_GE(st.rx_bytes, echo.size() + second.size());
  stop_pump(std::move(*pump));
}

// The warning for a packet too large to send (pumps_test.cpp has it
// dropped alone) is written without the session lock: with the log stuck,
// the statistics still answer.
TEST_F(PumpFixture, AnOversizedPacketsWarningHoldsNoLock) {
  // With an MTU above the pump's buffers, the kernel hands over packets the
  // engine cannot take.
  open_device(3000);
  auto pump = start();
  ASSERT_TRUE(pump) << pump.error().chain();
  ASSERT_TRUE(peer_->handshake());

  StuckLog log("off,tarnlink_core::tunnel::pump=warn");
  tt::TempDir dir;
  const pid_t ping = tt::spawn({"ping", "-c", "1", "-s", "2500", "-W", "1", kPeerInner}, (dir.path() / "ping.log").string());
  tt::wait_bounded(ping, 5s);
  for (int i = 0; i < 100 && pump->encap_errors() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(pump->encap_errors(), 1u);
  const bool free = session_lock_free(*pump, log);
  const std::string written = log.release();
  EXPECT_TRUE(free) << "the session lock was held while the warning was written";
  EXPECT_NE(written.find("pump: encapsulate error: "), std::string::npos);
  stop_pump(std::move(*pump));
}

}  // namespace
}  // namespace tarnlink::tunnel
