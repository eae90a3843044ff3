/*
 * Checks that plan_from_wireguard, fed a config that ipv4_only_config has already stripped of its
 * IPv6 entries, turns AllowedIPs into routes and a full-tunnel flag. The interface text shared by
 * all cases must leave only the IPv4 address and DNS servers in the plan, with the endpoint and
 * MTU carried over and no peer.
 */
#include <gtest/gtest.h>

#include "tunnel/wireguard.hpp"

namespace tarnlink::tunnel {
namespace {

TEST(PlanFromWireguard, RoutesAndFullTunnel) {
  const auto endpoint = *net::SocketAddr::parse("192.0.2.7:51820");
  struct Case {
    std::string allowed;
    std::vector<std::string> routes;
    bool full;
  };
  const Case cases[] = {
      {"0.0.0.0/0, 10.0.0.0/8", {"10.0.0.0/8"}, true},
      {"0.0.0.0/1, 128.0.0.0/1", {"0.0.0.0/1", "128.0.0.0/1"}, false},
      {"", {}, true},
      {"::/0", {}, true},  // the IPv6 entry is dropped before the plan
      {"10.1.0.0/16, ::/0", {"10.1.0.0/16"}, false},
  };
  for (const auto& c : cases) {
    std::string text =
        "[Interface]\nPrivateKey = sGfo2fVjKz0WjWcisQ8sPpQcLRKuMvEfudcVpGkPkKK=\nAddress = 10.7.0.2/32, fd00::2/128\n"
        "DNS = 10.7.0.1, fd00::1, 10.7.0.53\nMTU = 1380\n[Peer]\nPublicKey = u8EM7tRN6ckKxXv0xh/PoOzx7Gg3+wtC7CgwRzbVhVE=\n"
        "Endpoint = 192.0.2.7:51820\n";
    // An empty case leaves the AllowedIPs line out rather than writing it blank.
    if (!c.allowed.empty()) text += "AllowedIPs = " + c.allowed + "\n";
    auto config = wgconf::parse_wg_config(text);
    ASSERT_TRUE(config) << fmt::format("{:#}", config.error());
    auto plan = plan_from_wireguard(wgconf::ipv4_only_config(*config), endpoint);
    std::vector<std::string> routes;
    for (const auto& r : plan.routes) routes.push_back(r.to_string());
    EXPECT_EQ(routes, c.routes) << c.allowed;
    EXPECT_EQ(plan.full_tunnel, c.full) << c.allowed;
    EXPECT_EQ(fmt::format("{}", dbg(plan.addresses)), "[10.7.0.2/32]");
    EXPECT_EQ(fmt::format("{}", dbg(plan.dns)), "[10.7.0.1, 10.7.0.53]");
    EXPECT_EQ(plan.endpoint, endpoint);
    EXPECT_EQ(plan.mtu, 1380);
    EXPECT_EQ(plan.peer, std::nullopt);
  }
}

}  // namespace
}  // namespace tarnlink::tunnel
