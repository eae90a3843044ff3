#include "tunnel/openvpn.hpp"

#include <gtest/gtest.h>

#include "openvpn/scripted_server.hpp"
#include "openvpn/session_access.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace openvpn;

// Dereferences the parse result without checking it, so only well-formed IPv4 literals may be
// passed.
net::Ipv4Addr v4(const char* s) { return *net::Ipv4Addr::parse(s); }

// An established-looking session whose settings carry `pushed`.
Session session_with(OpenVpnProfile pushed, std::uint16_t mtu = 1400) {
  OpenVpnProfile profile;
  // Only the CA is set here; the pushed settings reach the session through `establish` below, not
  // through this profile.
  profile.ca = openvpn::testing::server_pki().ca.cert_pem();
  auto s = create_session(profile, 1420, true, std::make_shared<FakeClock>());
  EXPECT_TRUE(s.has_value());
  // Puts the negotiated settings in place directly, with no negotiation; `mtu` is the value the
  // plan reports, so the default gives the 1400 checked in FromPushedSettings.
  SessionTestAccess::establish(*s, NegotiatedSettings{std::move(pushed), kNoPeerId, mtu, Compression::Disabled,
                                                      FramingMode::Disabled, Cipher::Aes256Gcm});
  return std::move(*s);
}

OpenVpnProfile pushed_subnet() {
  OpenVpnProfile p;
  p.ipv4 = Ipv4Settings{v4("10.8.0.6"), v4("255.255.255.0"), v4("10.8.0.1"), false};
  return p;
}

const net::SocketAddrV4 kEndpoint{v4("198.51.100.7"), 1194};

TEST(OpenVpnPlan, FromPushedSettings) {
  OpenVpnProfile profile;
  profile.dns_servers = {net::IpAddr(v4("10.0.0.1"))};
  OpenVpnProfile pushed = pushed_subnet();
  pushed.dns_servers = {net::IpAddr(v4("10.0.0.1")), net::IpAddr(v4("10.0.0.2")),
                        net::IpAddr(*net::Ipv6Addr::parse("fd00::53"))};
  pushed.routes = {
      Ipv4Route{v4("10.9.0.0"), v4("255.255.0.0"), std::nullopt},
      Ipv4Route{v4("172.16.0.0"), v4("255.0.255.0"), std::nullopt},      // not contiguous: skipped
      Ipv4Route{v4("198.51.100.0"), v4("255.255.255.0"), std::nullopt},  // would capture the endpoint
      Ipv4Route{v4("0.0.0.0"), v4("0.0.0.0"), std::nullopt},             // full tunnel, not a route
  };
  auto plan = plan_from_pushed_settings(profile, session_with(pushed), kEndpoint);
  ASSERT_TRUE(plan.has_value()) << fmt::format("{:#}", plan.error());
  ASSERT_EQ(plan->addresses.size(), 1u);
  EXPECT_EQ(plan->addresses[0].to_string(), "10.8.0.6/24");
  EXPECT_EQ(plan->dns, (std::vector<net::IpAddr>{net::IpAddr(v4("10.0.0.1")), net::IpAddr(v4("10.0.0.2"))}));
  ASSERT_EQ(plan->routes.size(), 1u);
  EXPECT_EQ(plan->routes[0].to_string(), "10.9.0.0/16");
  EXPECT_TRUE(plan->full_tunnel);
  EXPECT_EQ(plan->mtu, std::optional<std::uint16_t>(1400));
  // The peer is the pushed gateway, 10.8.0.1.
  EXPECT_EQ(plan->peer, std::optional(v4("10.8.0.1")));
  EXPECT_EQ(plan->endpoint, net::SocketAddr(kEndpoint));

  // Split tunnel without redirect-gateway or a default route.
  OpenVpnProfile split = pushed_subnet();
  split.routes = {Ipv4Route{v4("10.9.0.0"), v4("255.255.0.0"), std::nullopt}};
  auto split_plan = plan_from_pushed_settings(OpenVpnProfile{}, session_with(split), kEndpoint);
  ASSERT_TRUE(split_plan.has_value());
  EXPECT_FALSE(split_plan->full_tunnel);
  // The profile's own redirect-gateway makes it full.
  OpenVpnProfile redirect;
  // Set on the local profile, not the pushed one, with the same split routes as the case before.
  redirect.redirect_gateway = std::vector<IpFamily>{IpFamily::Ipv4};
  auto full = plan_from_pushed_settings(redirect, session_with(split), kEndpoint);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->full_tunnel);
}

TEST(OpenVpnPlan, Refusals) {
  OpenVpnProfile odd = pushed_subnet();
  odd.ipv4->netmask = v4("255.0.255.0");
  auto r = plan_from_pushed_settings(OpenVpnProfile{}, session_with(odd), kEndpoint);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()), "the server pushed a non-contiguous netmask: 255.0.255.0");

  OpenVpnProfile v6_only;
  // Carries IPv6 settings only; with no `ipv4` the plan is refused.
  v6_only.ipv6 = Ipv6Settings{*net::Ipv6Addr::parse("fd00::2"), 64, *net::Ipv6Addr::parse("fd00::1")};
  auto r2 = plan_from_pushed_settings(OpenVpnProfile{}, session_with(v6_only), kEndpoint);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(fmt::format("{}", r2.error()), "the server pushed no IPv4 interface address");

  // A session that starts again has none until the new negotiation completes.
  Session none = session_with(pushed_subnet());
  // Starting a new negotiation drops the injected settings, so the same session that planned
  // before now has none.
  ASSERT_TRUE(start_negotiation(none).has_value());
  auto r3 = plan_from_pushed_settings(OpenVpnProfile{}, none, kEndpoint);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(fmt::format("{}", r3.error()), "the session negotiated no settings");
}

// A pushed interface subnet that holds the server endpoint is refused, as a
// pushed route over it is skipped: the encrypted transport would be routed
// into the tunnel. The adapter's subnet towards a point-to-point peer
// (from /30 to /24, see tun_prefix_len) counts too. The endpoint is
// 198.51.100.7.
TEST(OpenVpnPlan, InterfaceSubnetsOverTheEndpointAreRefused) {
  struct Case {
    const char* name;
    const char* address;
    const char* netmask;
    const char* gateway;  // the route gateway, or the point-to-point peer
    bool point_to_point;
    bool refused;
  };
  const Case cases[] = {
      {"address equal to the endpoint", "198.51.100.7", "255.255.255.0", "198.51.100.1", false, true},
      {"netmask 0.0.0.0", "10.8.0.6", "0.0.0.0", "10.8.0.1", false, true},
      {"subnet holding the endpoint", "198.51.100.20", "255.255.255.0", "198.51.100.1", false, true},
      {"net30 peer equal to the endpoint", "198.51.100.6", "255.255.255.255", "198.51.100.7", true, true},
      {"net30 block holding the endpoint", "198.51.100.5", "255.255.255.255", "198.51.100.6", true, true},
      {"point-to-point address equal to the endpoint", "198.51.100.7", "255.255.255.255", "10.8.0.1", true, true},
      {"point-to-point peer equal to the endpoint, far from the address", "10.8.0.6", "255.255.255.255", "198.51.100.7",
       true, true},
      {"ordinary subnet", "10.8.0.6", "255.255.255.0", "10.8.0.1", false, false},
      {"ordinary net30", "10.8.0.6", "255.255.255.255", "10.8.0.5", true, false},
      {"net30 block next to the endpoint", "198.51.100.10", "255.255.255.255", "198.51.100.9", true, false},
      {"subnet next to the endpoint", "198.51.100.9", "255.255.255.252", "198.51.100.10", false, false},
      {"peer far from the address", "10.8.0.6", "255.255.255.255", "10.9.0.1", true, false},
  };
  for (const auto& c : cases) {
    OpenVpnProfile pushed;
    pushed.ipv4 = Ipv4Settings{v4(c.address), v4(c.netmask), v4(c.gateway), c.point_to_point};
    auto plan = plan_from_pushed_settings(OpenVpnProfile{}, session_with(pushed), kEndpoint);
    EXPECT_EQ(plan.has_value(), !c.refused) << c.name;
    if (!plan) {
      // The message names the address, netmask and peer exactly as the case gives them.
      EXPECT_EQ(fmt::format("{}", plan.error()),
                fmt::format("refusing the pushed interface address {} (netmask {}, peer {}), whose subnet would "
                            "capture the tunnel endpoint 198.51.100.7:1194 and cut the encrypted transport",
                            c.address, c.netmask, c.gateway))
          << c.name;
    }
  }
}

TEST(OpenVpnRemote, OnlyUdpRemotesAndIpv4Literals) {
  OpenVpnProfile none;
  EXPECT_EQ(fmt::format("{}", select_remote(none).error()), "the OpenVPN configuration has no remote");
  OpenVpnProfile tcp;
  tcp.remotes = {Remote{"127.0.0.1", 443, Transport::Tcp}};
  EXPECT_EQ(fmt::format("{}", select_remote(tcp).error()),
            "only UDP transport is implemented; this profile asks for TCP");
  tcp.remotes.push_back(Remote{"127.0.0.2", 1195, Transport::Udp});
  auto udp = select_remote(tcp);
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->to_string(), "127.0.0.2:1195");
  OpenVpnProfile v6;
  v6.remotes = {Remote{"::1", 1194, Transport::Udp}};
  // An IPv6 literal is refused even over UDP, since the endpoint must be IPv4.
  EXPECT_EQ(fmt::format("{}", select_remote(v6).error()), "::1 has no IPv4 address");
}

}  // namespace
}  // namespace tarnlink::tunnel
