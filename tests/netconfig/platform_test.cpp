#include <gtest/gtest.h>

#include "netconfig/plan.hpp"
#include "platform/iphelper.hpp"

namespace tarnlink {
namespace {

TEST(IpHelper, InterfaceLookups) {
  auto lo = platform::interface_alias_to_index("lo");
  ASSERT_TRUE(lo) << lo.error().chain();
  EXPECT_GT(*lo, 0u);
  EXPECT_EQ(platform::interface_alias_to_luid("lo").value(), *lo);
  EXPECT_FALSE(platform::interface_alias_to_index("tlnk-none0"));
  EXPECT_FALSE(platform::interface_alias_to_index(""));
  EXPECT_FALSE(platform::interface_alias_to_index("a-name-far-too-long-for-an-interface"));

  auto best = platform::best_interface(net::Ipv4Addr(127, 0, 0, 1));
  ASSERT_TRUE(best) << best.error().chain();
  EXPECT_EQ(*best, *lo);
  EXPECT_TRUE(platform::flush_ip_path_table());
}

TEST(NetworkPlan, DebugForm) {
  netconfig::NetworkPlan p;
  p.addresses = {*net::IpNet::parse("10.64.0.9/32")};
  p.dns = {*net::IpAddr::parse("10.64.0.1"), *net::IpAddr::parse("fd00::1")};
  p.endpoint = *net::SocketAddr::parse("203.0.113.7:51820");
  p.mtu = 1420;
  p.full_tunnel = true;
  EXPECT_EQ(fmt::format("{}", dbg(p)),
            "NetworkPlan { addresses: [10.64.0.9/32], dns: [10.64.0.1, fd00::1], routes: [], endpoint: "
            "203.0.113.7:51820, mtu: Some(1420), peer: None, full_tunnel: true }");
}

}  // namespace
}  // namespace tarnlink
