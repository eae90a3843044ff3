/*
 * Checks that resolve_host returns numeric IPv4 and IPv6 hosts with their port, and that bad names
 * and short sockaddr bytes are refused.
 */
#include "platform/resolver.hpp"

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

TEST(Resolver, NumericHostsComeBackWithThePort) {
  for (const auto& [host, want] :
       {std::pair{"192.0.2.7", "192.0.2.7:1194"}, std::pair{"2001:db8::7", "[2001:db8::7]:1194"}}) {
    // The first address must print with the port, with IPv6 in brackets.
    auto got = platform::resolve_host(host, 1194);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_FALSE(got->empty()) << host;
    EXPECT_EQ(got->front().to_string(), want);
  }
  // A host name that holds a NUL byte must be refused.
  EXPECT_FALSE(platform::resolve_host(std::string_view("a\0b", 3), 1));
  // Bytes too few for the address they stand for.
  EXPECT_FALSE(platform::address_of_sockaddr(false, std::vector<std::uint8_t>(7), 1));
  EXPECT_FALSE(platform::address_of_sockaddr(true, std::vector<std::uint8_t>(23), 1));
}

}  // namespace
}  // namespace tarnlink
