#include "platform/iphelper.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnlink
