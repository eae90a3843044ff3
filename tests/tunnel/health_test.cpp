// One health table for both runtimes' pumps, the userspace WireGuard pump
// and the OpenVPN pump, on their real threads: a data thread that throws, a
// thread that ends on its own, and a thread that cannot start. Each runs in
// a namespace of the test's own with the runtime's TUN device, against a
// peer on loopback (an idle socket for WireGuard, the scripted server for
// OpenVPN). Needs root; skips otherwise.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/netns_support.hpp"
#include "openvpn_pump_support.hpp"
#include "platform/udp.hpp"
#include "tunnel/wireguard_pump.hpp"
#include "wgengine/engine.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;

// A running tunnel of one runtime, seen through its health.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual Result<void> start(const device::PumpThreadHook& hook) = 0;
  virtual bool healthy() const = 0;
  virtual std::optional<std::string> failure() const = 0;
  virtual void stop() = 0;
  // The names of its threads in start order.
  virtual std::vector<std::string> threads() const = 0;
};

class WireGuardRuntime final : public Runtime {
 public:
  WireGuardRuntime() {
    auto socket = platform::UdpSocket::create_v4();
    ok_ = socket && socket->bind({net::Ipv4Addr(127, 0, 0, 1), 0});
    if (socket) peer_.emplace(std::move(*socket));
    const wg::Key our = wg::x25519_generate(), theirs = wg::x25519_generate();
    wg::Key their_pub;
    ok_ = ok_ && wg::x25519_public(theirs, their_pub);
    config_.private_key = wgconf::SecretKey(our.data());
    config_.public_key = their_pub;
    config_.addresses = {*net::IpNet::parse("10.233.0.2/24")};
    config_.allowed_ips = {*net::IpNet::parse("10.233.0.0/24")};
  }
  Result<void> start(const device::PumpThreadHook& hook) override {
    if (!ok_) return fail("no peer socket");
    device::TunPlan plan;
    plan.addresses = config_.addresses;
    auto device = TL_TRY(device::open_tun_device(plan));
    auto socket = TL_TRY(open_pump_socket(net::SocketAddr(*peer_->local_address())));
    pump_.emplace(TL_TRY(detail::start_pump_with(config_, std::move(device), std::move(socket), hook)));
    return {};
  }
  bool healthy() const override { return pump_ && !pump_failure(*pump_); }
  std::optional<std::string> failure() const override { return pump_ ? pump_failure(*pump_) : std::nullopt; }
  void stop() override {
    if (pump_) stop_pump(std::move(*pump_));
    pump_.reset();
  }
  std::vector<std::string> threads() const override { return {"tlnk-tun2udp", "tlnk-udp2tun", "tlnk-timers"}; }

 private:
  bool ok_ = false;
  std::optional<platform::UdpSocket> peer_;
  wgconf::WgConfig config_;
  std::optional<WgPump> pump_;
};

class OpenVpnRuntime final : public Runtime {
 public:
  Result<void> start(const device::PumpThreadHook& hook) override {
    if (!peer_.ok()) return fail("no scripted server");
    pump_.emplace(TL_TRY(tt::start_openvpn_pump_against(peer_, hook)));
    return {};
  }
  bool healthy() const override { return pump_ && !pump_failure(*pump_); }
  std::optional<std::string> failure() const override { return pump_ ? pump_failure(*pump_) : std::nullopt; }
  void stop() override {
    if (pump_) stop_pump(*pump_);
    pump_.reset();
  }
  std::vector<std::string> threads() const override {
    return {"tlnk-ovpn-tun2udp", "tlnk-ovpn-udp2tun", "tlnk-ovpn-timers"};
  }

 private:
  openvpn::testing::ServerPeer peer_;
  std::optional<OpenVpnPump> pump_;
};

enum class Fault { Throws, EndsCleanly, CannotStart };

struct Case {
  const char* runtime;
  std::function<std::unique_ptr<Runtime>()> make;
  Fault fault;
  size_t thread;  // which thread, in start order
};

TEST(RuntimeHealth, AThreadThatEndsOrCannotStartIsAFailureInBothRuntimes) {
  if (auto why = tt::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto wireguard = [] { return std::unique_ptr<Runtime>(new WireGuardRuntime); };
  auto openvpn = [] { return std::unique_ptr<Runtime>(new OpenVpnRuntime); };
  const Case cases[] = {
      {"wireguard", wireguard, Fault::Throws, 1},      {"wireguard", wireguard, Fault::EndsCleanly, 2},
      {"wireguard", wireguard, Fault::Throws, 2},      {"wireguard", wireguard, Fault::CannotStart, 1},
      {"openvpn", openvpn, Fault::Throws, 1},          {"openvpn", openvpn, Fault::EndsCleanly, 0},
      {"openvpn", openvpn, Fault::EndsCleanly, 2},     {"openvpn", openvpn, Fault::CannotStart, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} fault {} in thread {}", c.runtime, static_cast<int>(c.fault), c.thread));
    tt::Netns ns(tt::unique_name("tlk-health-"));
    ASSERT_TRUE(ns.ok());
    tt::EnterNetns enter(ns.name());
    ASSERT_TRUE(enter.ok());
    auto runtime = c.make();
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
