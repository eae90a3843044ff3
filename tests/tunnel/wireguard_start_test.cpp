// The WireGuard start and stop orders, with stand-ins for every step: each
// failure point undoes exactly what came before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "pump_peers.hpp"
#include "step_recorder.hpp"
#include "support/netns_support.hpp"
#include "support/subprocess.hpp"
#include "tunnel/nt.hpp"
#include "tunnel/wireguard.hpp"

namespace tarnlink::tunnel {
namespace {

using tarnlink::testing::Events;
using Recorder = tarnlink::testing::StepRecorder;

class FakeBackend : public TunnelBackend {
 public:
  FakeBackend(Recorder& r, std::string what, device::TunDevicePtr device = nullptr,
              std::shared_ptr<platform::UdpSocket> socket = nullptr)
      : r_(r), what_(std::move(what)), device_(std::move(device)), socket_(std::move(socket)) {}
  // Fixed statistics whose handshake is 5 s old, young enough for is_healthy to answer true.
  TunnelStats stats() const override { return {1, 2, std::chrono::seconds(5)}; }
  // A dead data path is reported only while the recorder's failing step is "data path", so a test
  // can switch it on after a successful start.
  std::optional<std::string> failure() const override {
    if (r_.fails("data path")) return "tlnk-udp2tun ended";
    return std::nullopt;
  }
  // Noting before the resets gives the order "stop …", "close device", "close socket" that the
  // stop cases expect; a backend without device or socket records only the first.
  void stop() override {
    r_.note("stop " + what_);
    device_.reset();
    socket_.reset();
  }

 private:
  Recorder& r_;
  std::string what_;
  device::TunDevicePtr device_;
  std::shared_ptr<platform::UdpSocket> socket_;
};

class FakeAdapter : public WgKernelAdapter {
 public:
  explicit FakeAdapter(Recorder& r) : r_(r) {}
  ~FakeAdapter() override {
    if (!handed_over_) r_.note("close adapter");
  }
  net::SocketAddrV4 endpoint() const override { return *net::SocketAddrV4::parse("192.0.2.1:51820"); }
  Result<std::unique_ptr<TunnelBackend>> up() override {
    r_.note("up");
    if (r_.fails("up")) return fail("adapter refused to come up");
    // Set only on success, so a failed up still ends with "close adapter" once the adapter is
    // destroyed.
    handed_over_ = true;
    return std::make_unique<FakeBackend>(r_, "adapter");
  }

 private:
  Recorder& r_;
  bool handed_over_ = false;
};

// Builds steps that each note their name and fail with a fixed message when the recorder names
// them. The lambdas hold r by reference, so the recorder must outlive the steps and any tunnel
// started with them.
WgSteps fake_steps(Recorder& r, WgBackend backend) {
  WgSteps s;
  s.choose_backend = [backend] { return backend; };
  s.nt_configure = [&r](const wgconf::WgConfig&) -> Result<std::unique_ptr<WgKernelAdapter>> {
    r.note("configure");
    if (r.fails("configure")) return fail("cannot create adapter");
    return std::make_unique<FakeAdapter>(r);
  };
  s.resolve_endpoint = [&r](std::string_view e) -> Result<net::SocketAddrV4> {
    r.note("resolve " + std::string(e));
    if (r.fails("resolve")) return fail("no such host");
    return *net::SocketAddrV4::parse("192.0.2.1:51820");
  };
  s.open_tun = [&r](const device::TunPlan&) -> Result<device::TunDevicePtr> {
    r.note("open device");
    if (r.fails("open device")) return fail("no tun");
    return tarnlink::testing::recorded_device(r);
  };
  // The userspace start passes this name to apply as the alias, hence "apply tun7" in the cases.
  s.device_name = [](const device::TunDevicePtr&) { return std::string("tun7"); };
  s.open_pump_socket = [&r](net::SocketAddr e) -> Result<PumpSocket> {
    r.note("open socket to " + e.to_string());
    if (r.fails("open socket")) return fail("socket refused");
    // A socket stand-in whose release is recorded.
    return PumpSocket{e.v4(), std::shared_ptr<platform::UdpSocket>(nullptr, [&r](platform::UdpSocket*) {
                        // A shared_ptr calls its deleter even for a null pointer, so the last
                        // owner's release shows up as "close socket".
                        r.note("close socket");
                      })};
  };
  // The pump takes the device and the socket over; a failed start releases
  // both before it returns.
  s.start_pump = [&r](const wgconf::WgConfig&, device::TunDevicePtr d,
                      PumpSocket socket) -> Result<std::unique_ptr<TunnelBackend>> {
    r.note("start pump");
    // The device is dropped before the socket. That yields "close device", "close socket" ahead of
    // the "rollback" that start_wireguard then runs.
    if (r.fails("start pump")) {
      d.reset();
      socket.socket.reset();
      return fail("no more threads");
    }
    return std::make_unique<FakeBackend>(r, "pump", std::move(d), std::move(socket.socket));
  };
  // The only AllowedIPs entry of config() is ::/0, and every case with a network expects
  // full=true.
  s.apply = [&r](const netconfig::NetworkPlan& plan, std::string_view alias) -> Result<netconfig::Restorer> {
    r.note(fmt::format("apply {} full={}", alias, plan.full_tunnel));
    if (r.fails("apply")) return fail("route add failed");
    return netconfig::Restorer{};
  };
  s.rollback = [&r](netconfig::Restorer&) { r.note("rollback"); };
  return s;
}

// The endpoint is a hostname, so the userspace start must go through resolve_endpoint; AllowedIPs
// holds one IPv6 entry and nothing else.
wgconf::WgConfig config() {
  return *wgconf::parse_wg_config(
      "[Interface]\nPrivateKey = sGfo2fVjKz0WjWcisQ8sPpQcLRKuMvEfudcVpGkPkKK=\nAddress = 10.7.0.2/32\n[Peer]\n"
      "PublicKey = u8EM7tRN6ckKxXv0xh/PoOzx7Gg3+wtC7CgwRzbVhVE=\nEndpoint = vpn.example:51820\nAllowedIPs = ::/0\n");
}

struct Case {
  WgBackend backend;
  // Selects start_wireguard_with_network, which applies routes and DNS and keeps a restorer,
  // instead of start_wireguard.
  bool network;
  // Copied into the recorder; the step whose check matches this name fails.
  std::string failing;
  Events start;         // events of the start, failure included
  std::string error;    // the whole chain, when the start fails
  Events stop;          // events of stop_wireguard after a successful start
};

TEST(WgStart, OrdersAndRollbacks) {
  using enum WgBackend;
  // On the kernel side, a failure after configure always ends with "close adapter", and rollback
  // runs only once apply has. On the userspace side, a failed apply releases socket and device in
  // reverse of their opening, while a failed pump start releases device then socket and rolls back
  // last.
  const Case cases[] = {
      {Kernel, true, "", {"configure", "apply Tarnlink full=true", "up"}, "", {"rollback", "stop adapter"}},
      {Kernel, true, "configure", {"configure"}, "cannot create adapter", {}},
      {Kernel, true, "apply", {"configure", "apply Tarnlink full=true", "close adapter"},
       "applying routes/DNS: route add failed", {}},
      {Kernel, true, "up", {"configure", "apply Tarnlink full=true", "up", "rollback", "close adapter"},
       "adapter refused to come up", {}},
      {Kernel, false, "", {"configure", "up"}, "", {"stop adapter"}},
      {Kernel, false, "up", {"configure", "up", "close adapter"}, "adapter refused to come up", {}},
      // The socket is open and pinned before the plan changes the routes;
      // the pump, which sends the first datagram, starts only after it.
      {Userspace, true, "",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "apply tun7 full=true",
        "start pump"},
       "", {"rollback", "stop pump", "close device", "close socket"}},
      {Userspace, true, "resolve", {"resolve vpn.example:51820"}, "no such host", {}},
      {Userspace, true, "open device", {"resolve vpn.example:51820", "open device"}, "no tun", {}},
      {Userspace, true, "open socket",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "close device"},
       "starting packet pump: socket refused", {}},
      // A failed apply sends nothing: the pump never started.
      {Userspace, true, "apply",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "apply tun7 full=true",
        "close socket", "close device"},
       "applying routes/DNS: route add failed", {}},
      {Userspace, true, "start pump",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "apply tun7 full=true",
        "start pump", "close device", "close socket", "rollback"},
       "starting packet pump: no more threads", {}},
      {Userspace, false, "",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "start pump"}, "",
       {"stop pump", "close device", "close socket"}},
      {Userspace, false, "start pump",
       {"resolve vpn.example:51820", "open device", "open socket to 192.0.2.1:51820", "start pump", "close device",
        "close socket"},
       "starting packet pump: no more threads", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} network={} failing={}", c.backend == Kernel ? "kernel" : "userspace", c.network, c.failing));
    Recorder r;
    r.failing = c.failing;
    auto steps = fake_steps(r, c.backend);
    // Both starts take the same steps; only the network variant is expected to call apply.
    auto t = c.network ? start_wireguard_with_network(config(), steps) : start_wireguard(config(), steps);
    EXPECT_EQ(r.events, c.start);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      // The {:#} form prints the whole chain, so wrapped failures read as "applying routes/DNS:
      // route add failed" while unwrapped ones keep the step's bare message.
      EXPECT_EQ(fmt::format("{:#}", t.error()), c.error);
      continue;
    }
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->has_restorer(), c.network);
    EXPECT_EQ((*t)->interface_name(), c.backend == Kernel ? "Tarnlink" : "tun7");
    EXPECT_EQ((*t)->last_error(), std::nullopt);
    // Clearing keeps the stop's record apart from the start's.
    r.events.clear();
    stop_wireguard(std::move(*t));
    EXPECT_EQ(r.events, c.stop);
  }
}

// The tunnel leaves scope without stop_wireguard. Its destruction must produce the same rollback
// and release order as an explicit stop.
TEST(WgStart, DroppedTunnelStopsItself) {
  Recorder r;
  auto steps = fake_steps(r, WgBackend::Userspace);
  {
    auto t = start_wireguard_with_network(config(), steps);
    ASSERT_TRUE(t);
    r.events.clear();
  }
  EXPECT_EQ(r.events, (Events{"rollback", "stop pump", "close device", "close socket"}));
}

TEST(WgHealth, HandshakeYoungerThan180Seconds) {
  using namespace std::chrono_literals;
  // The limit is exclusive: 179.9 s counts as healthy, 180 s does not, and neither does a missing
  // handshake.
  EXPECT_TRUE(wg_healthy({0, 0, 179900ms}));
  EXPECT_FALSE(wg_healthy({0, 0, 180s}));
  EXPECT_FALSE(wg_healthy({0, 0, std::nullopt}));
}

TEST(WgHealth, ADeadDataPathIsUnhealthyWhateverTheHandshake) {
  Recorder r;
  auto t = start_wireguard(config(), fake_steps(r, WgBackend::Userspace));
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->is_healthy());  // the stand-in's handshake is 5 s old
  EXPECT_EQ((*t)->last_error(), std::nullopt);
  // From here FakeBackend::failure answers, and its message becomes last_error while the 5 s
  // handshake stays.
  r.failing = "data path";
  EXPECT_FALSE((*t)->is_healthy());
  EXPECT_EQ((*t)->last_error(), std::optional<std::string>("tlnk-udp2tun ended"));
}

// A stopped tunnel's statistics are read from no pump: they are empty, as
// long as the tunnel object is kept. Runs the real userspace pump in a
// namespace of its own against a peer on loopback; needs root.
TEST(WgStop, StatisticsReadAfterTheStopAreEmpty) {
  tarnlink::testing::NetnsScope ns("wgstop");
  // The scope reports why it could not be made, for example without root, and the test is skipped.
  if (!ns.ok()) GTEST_SKIP() << ns.why();
  tarnlink::testing::WireGuardPeer peer;
  ASSERT_TRUE(peer.ok());
  // The real steps, with only the backend choice forced so that the kernel adapter is never tried.
  WgSteps steps = default_wg_steps();
  steps.choose_backend = [] { return WgBackend::Userspace; };
  auto t = start_wireguard(peer.config(), steps);
  ASSERT_TRUE(t) << t.error().chain();
  ASSERT_TRUE(peer.handshake());
  ASSERT_TRUE((*t)->stats().last_handshake.has_value());
  (*t)->stop();
  const TunnelStats after = (*t)->stats();
  EXPECT_EQ(after.tx_bytes, 0u);
  EXPECT_EQ(after.rx_bytes, 0u);
  EXPECT_EQ(after.last_handshake, std::nullopt);
}

// The stand-in driver library sits beside this binary: the kernel backend,
// unless the variable names the userspace pump exactly.
TEST(ChooseBackend, EnvironmentWithTheDriverLibrary) {
  ASSERT_TRUE(platform::is_regular_file(wireguard_dll_path()));
  // Only the exact lower-case "tarngine" selects the userspace pump. A capitalised spelling,
  // "kernel", an empty value and an unset variable all keep the kernel backend.
  for (const char* v : {"Tarngine", "kernel", ""}) {
    ::setenv("TARNLINK_BACKEND", v, 1);
    EXPECT_EQ(choose_backend(), WgBackend::Kernel) << v;
  }
  ::setenv("TARNLINK_BACKEND", "tarngine", 1);
  EXPECT_EQ(choose_backend(), WgBackend::Userspace);
  ::unsetenv("TARNLINK_BACKEND");
  EXPECT_EQ(choose_backend(), WgBackend::Kernel);
}

// Without wireguard.dll beside the executable: the userspace pump, with a
// warning, whatever the variable holds. Run in a copy of this binary in a
// folder of its own.
TEST(ChooseBackend, EnvironmentWithoutTheDriverLibrary) {
  // The child run: its folder holds no driver library, so every value, even "tarngine", gives the
  // userspace pump.
  if (std::getenv("TLK_TEST_WITHOUT_DRIVER") != nullptr) {
    ASSERT_FALSE(platform::is_regular_file(wireguard_dll_path()));
    for (const char* v : {"tarngine", "Tarngine", "kernel", ""}) {
      ::setenv("TARNLINK_BACKEND", v, 1);
      EXPECT_EQ(choose_backend(), WgBackend::Userspace) << v;
    }
    ::unsetenv("TARNLINK_BACKEND");
    EXPECT_EQ(choose_backend(), WgBackend::Userspace);
    return;
  }
  // The parent run copies the executable into a new folder with nothing beside it. It reruns only
  // this test there with the marker variable set, and the child's exit status carries the result.
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  testing::TempDir dir("backend");
  std::filesystem::copy_file(*exe, dir / "copy");
  testing::Child child({(dir / "copy").string(), "--gtest_filter=ChooseBackend.EnvironmentWithoutTheDriverLibrary"},
                       {{"TLK_TEST_WITHOUT_DRIVER", "1"}}, dir.path());
  ASSERT_TRUE(child.started());
  // A child that fails or outlasts 60 s fails this test, with the child's output shown.
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.stdout_text();
}

}  // namespace
}  // namespace tarnlink::tunnel
