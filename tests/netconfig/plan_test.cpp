#include "netconfig/plan.hpp"

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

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
