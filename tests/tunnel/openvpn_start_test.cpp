// The OpenVPN start and stop orders, with stand-ins for every step: each
// failure point undoes exactly what came before it, a refused options
// string gets one more attempt on a fresh socket, and the stop says goodbye
// before it rolls the network back.
#include <gtest/gtest.h>

#include "openvpn/scripted_server.hpp"
#include "openvpn/session_access.hpp"
#include "step_recorder.hpp"
#include "tunnel/openvpn.hpp"

namespace tarnlink::tunnel {
namespace {

using tarnlink::testing::Events;
using Recorder = tarnlink::testing::StepRecorder;

class FakePump : public TunnelBackend {
 public:
  FakePump(Recorder& r, device::TunDevicePtr device, std::shared_ptr<platform::UdpSocket> socket)
      : r_(r), device_(std::move(device)), socket_(std::move(socket)) {}
  // The device and the socket close when the pump goes, after the stop.
  ~FakePump() override {
    device_.reset();
    socket_.reset();
  }
  TunnelStats stats() const override { return {1, 2, std::chrono::seconds(5)}; }
  std::optional<std::string> failure() const override {
    if (r_.fails("data path")) return "tlnk-ovpn-udp2tun ended";
    return std::nullopt;
  }
  void stop() override { r_.note("stop pump"); }

 private:
  Recorder& r_;
  device::TunDevicePtr device_;
  std::shared_ptr<platform::UdpSocket> socket_;
};

// An established session whose server pushed 10.8.0.6/24 and a tunnel MTU
// of 1400.
openvpn::Session established_session() {
  openvpn::OpenVpnProfile profile;
  profile.ca = openvpn::testing::server_pki().ca.cert_pem();
  auto s = openvpn::create_session(profile, 1420, true, std::make_shared<FakeClock>());
  EXPECT_TRUE(s.has_value());
  openvpn::OpenVpnProfile pushed;
  pushed.ipv4 = openvpn::Ipv4Settings{*net::Ipv4Addr::parse("10.8.0.6"), *net::Ipv4Addr::parse("255.255.255.0"),
                                      *net::Ipv4Addr::parse("10.8.0.1"), false};
  pushed.tun_mtu = 1400;
  openvpn::SessionTestAccess::establish(
      *s, {std::move(pushed), openvpn::kNoPeerId, 1400, openvpn::Compression::Disabled, openvpn::FramingMode::Disabled,
           openvpn::Cipher::Aes256Gcm});
  return std::move(*s);
}

OpenVpnSteps fake_steps(Recorder& r) {
  OpenVpnSteps s;
  s.select_remote = [&r](const openvpn::OpenVpnProfile&) -> Result<net::SocketAddrV4> {
    r.note("select remote");
    if (r.fails("select remote")) return fail("the OpenVPN configuration has no remote");
    return *net::SocketAddrV4::parse("192.0.2.1:1194");
  };
  s.open_socket = [&r](net::SocketAddrV4 e) -> Result<std::shared_ptr<platform::UdpSocket>> {
    r.note("open socket to " + e.to_string());
    if (r.fails("open socket")) return fail("socket refused");
    // An unconnected socket whose release is recorded.
    auto socket = TL_TRY(platform::UdpSocket::create_v4());
    return std::shared_ptr<platform::UdpSocket>(new platform::UdpSocket(std::move(socket)),
                                                [&r](platform::UdpSocket* p) {
                                                  r.note("close socket");
                                                  delete p;
                                                });
  };
  s.negotiate = [&r, attempts = 0](const openvpn::OpenVpnProfile&, std::uint16_t, bool send_options,
                                   platform::UdpSocket&) mutable -> Result<openvpn::Session> {
    r.note(send_options ? "negotiate with options" : "negotiate without options");
    ++attempts;
    if (r.fails("negotiate")) return fail("the OpenVPN negotiation timed out after 30s");
    if ((r.fails("options refused") && attempts == 1) || r.fails("auth refused")) {
      return fail(openvpn::session_error(
          {attempts == 1 ? openvpn::SessionError::Kind::AuthFailedRetryable : openvpn::SessionError::Kind::AuthFailed,
           {}}));
    }
    return established_session();
  };
  s.open_tun = [&r](const device::TunPlan& plan) -> Result<device::TunDevicePtr> {
    r.note(fmt::format("open device, mtu {}", plan.mtu.value_or(0)));
    if (r.fails("open device")) return fail("no tun");
    return tarnlink::testing::recorded_device(r);
  };
  s.device_name = [](const device::TunDevicePtr&) { return std::string("tun7"); };
  s.apply = [&r](const netconfig::NetworkPlan& plan, std::string_view alias) -> Result<netconfig::Restorer> {
    r.note(fmt::format("apply {} {}", alias, plan.addresses.at(0).to_string()));
    if (r.fails("apply")) return fail("route add failed");
    return netconfig::Restorer{};
  };
  // The pump takes the session, the socket and the device over; a failed
  // start releases the device and the socket before it returns.
  s.start_pump = [&r](openvpn::Session, std::shared_ptr<platform::UdpSocket> socket,
                      device::TunDevicePtr d) -> Result<std::unique_ptr<TunnelBackend>> {
    r.note("start pump");
    if (r.fails("start pump")) {
      d.reset();
      socket.reset();
      return fail("starting thread tlnk-ovpn-timers: no more threads");
    }
    return std::make_unique<FakePump>(r, std::move(d), std::move(socket));
  };
  s.rollback = [&r](netconfig::Restorer&) { r.note("rollback"); };
  return s;
}

struct Case {
  bool network;
  std::string failing;
  Events start;       // events of the start, failure included
  std::string error;  // the whole chain, when the start fails
  Events stop;        // events of stop_openvpn_tunnel after a successful start
};

TEST(OpenVpnStart, OrdersAndRollbacks) {
  const std::string remote = "select remote", socket = "open socket to 192.0.2.1:1194", with = "negotiate with options",
                    without = "negotiate without options", apply = "apply tun7 10.8.0.6/24", pump = "start pump";
  // The device takes the tunnel MTU the session settled on (the server's
  // 1400), not the 1420 a profile without tun-mtu starts the session with.
  const std::string device = "open device, mtu 1400";
  const Case cases[] = {
      // The socket is open, pinned and negotiated on before the plan
      // changes the routes; the goodbye goes out before the roll-back,
      // while the route to the server still stands, and the device closes
      // last.
      {true,
       "",
       {remote, socket, with, device, apply, pump},
       "",
       {"stop pump", "rollback", "close device", "close socket"}},
      {true, "select remote", {remote}, "the OpenVPN configuration has no remote", {}},
      {true, "open socket", {remote, socket}, "socket refused", {}},
      {true, "negotiate", {remote, socket, with, "close socket"}, "the OpenVPN negotiation timed out after 30s", {}},
      // A refused options string: one more attempt, on a fresh socket.
      {true,
       "options refused",
       {remote, socket, with, "close socket", socket, without, device, apply, pump},
       "",
       {"stop pump", "rollback", "close device", "close socket"}},
      {true,
       "auth refused",
       {remote, socket, with, "close socket", socket, without, "close socket"},
       "the server rejected the credentials (AUTH_FAILED)",
       {}},
      {true, "open device", {remote, socket, with, device, "close socket"}, "no tun", {}},
      // A failed apply starts no pump: nothing went out on the data channel.
      {true,
       "apply",
       {remote, socket, with, device, apply, "close device", "close socket"},
       "applying routes/DNS for the OpenVPN tunnel: route add failed",
       {}},
      {true,
       "start pump",
       {remote, socket, with, device, apply, pump, "close device", "close socket", "rollback"},
       "starting the OpenVPN pump threads: starting thread tlnk-ovpn-timers: no more threads",
       {}},
      {false, "", {remote, socket, with, device, pump}, "", {"stop pump", "close device", "close socket"}},
      {false,
       "start pump",
       {remote, socket, with, device, pump, "close device", "close socket"},
       "starting the OpenVPN pump threads: starting thread tlnk-ovpn-timers: no more threads",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("network={} failing={}", c.network, c.failing));
    Recorder r;
    r.failing = c.failing;
    auto t = start_openvpn_tunnel(openvpn::OpenVpnProfile{}, !c.network, fake_steps(r));
    EXPECT_EQ(r.events, c.start);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(fmt::format("{:#}", t.error()), c.error);
      continue;
    }
    ASSERT_TRUE(t) << fmt::format("{:#}", t.error());
    EXPECT_EQ((*t)->has_restorer(), c.network);
    EXPECT_EQ((*t)->interface_name(), "tun7");
    EXPECT_EQ((*t)->kind(), TunnelKind::OpenVpn);
    EXPECT_EQ((*t)->last_error(), std::nullopt);
    r.events.clear();
    stop_openvpn_tunnel(std::move(*t));
    EXPECT_EQ(r.events, c.stop);
  }
}

TEST(OpenVpnStart, DroppedTunnelStopsItself) {
  Recorder r;
  {
    auto t = start_openvpn_tunnel(openvpn::OpenVpnProfile{}, false, fake_steps(r));
    ASSERT_TRUE(t);
    r.events.clear();
  }
  EXPECT_EQ(r.events, (Events{"stop pump", "rollback", "close device", "close socket"}));
}

TEST(OpenVpnHealth, HealthyUntilTheFirstFailure) {
  Recorder r;
  auto t = start_openvpn_tunnel(openvpn::OpenVpnProfile{}, true, fake_steps(r));
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->is_healthy());
  EXPECT_EQ((*t)->stats().last_handshake, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(5)));
  r.failing = "data path";
  EXPECT_FALSE((*t)->is_healthy());
  EXPECT_EQ((*t)->last_error(), std::optional<std::string>("tlnk-ovpn-udp2tun ended"));
}

}  // namespace
}  // namespace tarnlink::tunnel
