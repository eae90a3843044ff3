// The tunnel's UDP socket: pinned to the physical interface towards the
// endpoint, so that its datagrams bypass the tunnel's own routes.
#include "device/device_socket.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <net/if.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "support/netns_support.hpp"
#include "support/udp_loopback.hpp"
#include "tun_support.hpp"
#include "platform/udp.hpp"
#include "device/device.hpp"

namespace tarnlink::device {
namespace {

using platform::InterruptEvent;
using platform::UdpSocket;

using testing::kLoopback;

using testing::bound_loopback;
using testing::bytes;

TEST(TransportSocket, PinnedToTheInterfaceTowardsTheEndpoint) {
  UdpSocket s = bound_loopback();
  device::disable_udp_connreset(s);
  device::pin_to_physical_interface(s, kLoopback);
  auto idx = s.unicast_interface();
  ASSERT_TRUE(idx) << idx.error().chain();
  EXPECT_EQ(*idx, ::if_nametoindex("lo"));
  // Datagrams still flow through the pinned interface.
  UdpSocket peer = bound_loopback();
  ASSERT_TRUE(peer.set_recv_timeout(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(s.connect(*peer.local_address()));
  ASSERT_TRUE(s.send(bytes("pinned")));
  uint8_t buf[16];
  EXPECT_EQ(peer.recv(buf).value_or(0), 6u);
}

// Without a route to the endpoint the socket stays unpinned.
TEST(TransportSocket, StaysUnpinnedWithoutARoute) {
  TLK_ENTER_NETNS(ns, "pin");
  auto s = UdpSocket::create_v4();
  ASSERT_TRUE(s);
  device::pin_to_physical_interface(*s, net::Ipv4Addr(10, 200, 0, 1));
  auto idx = s->unicast_interface();
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 0u);
}

// The purpose of pinning: once a tunnel route captures the endpoint, an
// ordinary socket's datagrams go into the TUN device while the pinned
// socket's still leave through the physical interface. Namespace A holds
// the TUN device and one end of a veth pair; the endpoint sits at the other
// end, in namespace B.
TEST(TransportSocket, PinnedSocketBypassesTheTunnelRoute) {
  using tarnlink::testing::sh;
  TLK_ENTER_NETNS(a, "pina");
  tarnlink::testing::PeerNetns b("pinb");
  ASSERT_TRUE(b.ok());
  std::string va = fmt::format("tlk{}a", ::getpid() % 100000), vb = fmt::format("tlk{}b", ::getpid() % 100000);
  ASSERT_EQ(sh(fmt::format("ip link add {} type veth peer name {} netns {}", va, vb, b.name())).code, 0);
  ASSERT_EQ(sh(fmt::format("ip addr add 10.202.0.1/24 dev {} && ip link set {} up", va, va)).code, 0);
  ASSERT_EQ(sh(fmt::format("ip -n {0} addr add 10.202.0.2/24 dev {1} && ip -n {0} link set {1} up", b.name(), vb)).code, 0);
  const net::SocketAddrV4 endpoint{net::Ipv4Addr(10, 202, 0, 2), 5555};

  // The endpoint: one datagram, at most 10 s.
  std::promise<void> bound;
  auto bound_f = bound.get_future();
  std::promise<std::string> got;
  auto got_f = got.get_future();
  std::thread peer([&, name = b.name()] {
    std::string payload;
    if (tarnlink::testing::enter_netns(name)) {
      auto s = UdpSocket::create_v4();
      if (s && s->bind(endpoint) && s->set_recv_timeout(std::chrono::milliseconds(10000))) {
        bound.set_value();
        uint8_t buf[64];
        if (auto n = s->recv(buf)) payload.assign(reinterpret_cast<char*>(buf), *n);
        got.set_value(payload);
        return;
      }
    }
    bound.set_value();
    got.set_value("peer set-up failed");
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() { t.join(); }
  } joiner{peer};
  bound_f.wait();

  device::TunPlan plan;
  plan.addresses.push_back(*net::IpNet::parse("10.201.0.1/24"));
  auto dev = device::open_tun_device(plan);
  ASSERT_TRUE(dev) << dev.error().chain();

  auto pinned = UdpSocket::create_v4();
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(pinned->bind({net::Ipv4Addr(), 0}));
  device::pin_to_physical_interface(*pinned, endpoint.ip);
  EXPECT_EQ(pinned->unicast_interface().value_or(0), ::if_nametoindex(va.c_str()));
  ASSERT_TRUE(pinned->connect(endpoint));

  ASSERT_EQ(sh("ip route add 10.202.0.2/32 dev Tarnlink").code, 0);

  // The ordinary socket's datagram is captured by the tunnel route.
  auto event = InterruptEvent::create();
  ASSERT_TRUE(event);
  tarnlink::testing::Watchdog watchdog(*event);
  auto plain = UdpSocket::create_v4();
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->send_to(bytes("into the tunnel"), endpoint));
  uint8_t pkt[2048];
  bool captured = false;
  while (!captured) {
    auto n = tarnlink::testing::receive_into(**dev, pkt, event->get());
    ASSERT_TRUE(n) << "the ordinary datagram never reached the TUN device";
    captured = *n > 28 && (pkt[0] >> 4) == 4 && pkt[9] == 17 &&
               std::string_view(reinterpret_cast<char*>(pkt) + *n - 15, 15) == "into the tunnel";
  }

  // The pinned socket's datagram still reaches the endpoint over the veth.
  ASSERT_TRUE(pinned->send(bytes("pinned")));
  EXPECT_EQ(got_f.get(), "pinned");
}

// One preparation for every tunnel: buffers, connected, bounded receives,
// pinned unless asked not to be.
TEST(TransportSocket, OnePreparationPinnedOrNot) {
  UdpSocket peer = bound_loopback();
  ASSERT_TRUE(peer.set_recv_timeout(std::chrono::milliseconds(5000)));
  for (bool pin : {true, false}) {
    SCOPED_TRACE(pin);
    auto s = device::open_transport_socket(*peer.local_address(),
                                   {.buffer_bytes = 1 << 20, .pin = pin, .recv_timeout = std::chrono::milliseconds(50)});
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ((*s)->unicast_interface().value_or(99), pin ? ::if_nametoindex("lo") : 0u);
    EXPECT_GE((*s)->recv_buffer().value_or(0), size_t{1} << 20);
    EXPECT_GE((*s)->send_buffer().value_or(0), size_t{1} << 20);
    ASSERT_TRUE((*s)->send(bytes("prepared")));
    uint8_t buf[16];
    EXPECT_EQ(peer.recv(buf).value_or(0), 8u);
    auto quiet = (*s)->recv(buf);
    ASSERT_FALSE(quiet);
    EXPECT_EQ(platform::socket_error_kind(quiet.error()), platform::SocketErrorKind::TimedOut);
  }
}

// The preparation's lines are its caller's: the logger and prefix it names,
// so that one tunnel's bring-up does not log as another's.
TEST(TransportSocket, LogsWithTheCallersLoggerAndPrefix) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n %v");
  spdlog::logger caller("caller", sink);
  caller.set_level(spdlog::level::info);
  UdpSocket peer = bound_loopback();
  auto s = device::open_transport_socket(*peer.local_address(), {.log = &caller, .prefix = "caller"});
  ASSERT_TRUE(s) << s.error().chain();
  EXPECT_EQ(out.str(), fmt::format("caller caller: encrypted transport pinned to physical interface index {}\n",
                                   ::if_nametoindex("lo")));
}

}  // namespace
}  // namespace tarnlink::device
