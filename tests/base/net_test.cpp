/*
 * Tests the strict text parsers and printers in tarnlink::net: IPv4 and IPv6 addresses, the
 * canonical IPv6 text form, networks with a prefix length, and socket addresses with a port.
 */
#include <gtest/gtest.h>

#include "base/debug.hpp"
#include "base/net.hpp"

using namespace tarnlink::net;

TEST(NetTypes, Ipv4ParseIsStrict) {
  EXPECT_EQ(Ipv4Addr::parse("10.64.0.1"), Ipv4Addr(10, 64, 0, 1));
  EXPECT_EQ(Ipv4Addr::parse("255.255.255.255")->to_u32(), 0xffffffffu);
  // Rejected inputs: the wrong number of groups, values over 255, leading zeros, surrounding
  // spaces, empty groups, signs, letters, and anything after the address.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..3.4",
                          "1.2.3.-4", "a.b.c.d", "1.2.3.4/32", "1.2.3.4;rm"})
    EXPECT_FALSE(Ipv4Addr::parse(bad)) << bad;
}

TEST(NetTypes, Ipv6ParseAndCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"::", "::"},
               {"::1", "::1"},
               {"fd00::1", "fd00::1"},
               {"FD00:0:0:0:0:0:0:1", "fd00::1"},
               {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
               {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
               {"1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},  // "::" for a single group
               {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
               {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"}};
  for (auto& c : cases) {
    auto a = Ipv6Addr::parse(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out);
  }
  // The last four: "::" stands for at least one group, so eight beside it
  // are one too many.
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "12345::", "g::",
                          "[::1]", "fe80::1%eth0", "1.2.3.4::", "1:2:3:4::5:6:7:8", "::1:2:3:4:5:6:7:8",
                          "1:2:3:4:5:6:7:8::", "1:2:3:4:5:6::1.2.3.4"})
    EXPECT_FALSE(Ipv6Addr::parse(bad)) << bad;
}

TEST(NetTypes, NetworksAndSocketAddresses) {
  auto n = IpNet::parse("10.1.2.3/8");
  ASSERT_TRUE(n && n->is_v4());
  // to_string keeps the host bits, while network() clears them; /8 gives the mask 0xff000000 and
  // /0 gives 0.
  EXPECT_EQ(n->to_string(), "10.1.2.3/8");
  EXPECT_EQ(n->v4().network(), Ipv4Addr(10, 0, 0, 0));
  EXPECT_EQ(n->v4().mask(), 0xff000000u);
  EXPECT_EQ(Ipv4Net::parse("0.0.0.0/0")->mask(), 0u);
  // A prefix over 32, or no prefix at all, is refused.
  EXPECT_FALSE(IpNet::parse("10.0.0.0/33"));
  EXPECT_FALSE(IpNet::parse("10.0.0.0"));
  EXPECT_EQ(IpNet::parse("fd00::5/64")->v6().network().to_string(), "fd00::");
  EXPECT_FALSE(IpNet::parse("fd00::/129"));

  auto s = SocketAddr::parse("203.0.113.7:51820");
  ASSERT_TRUE(s && s->is_v4());
  EXPECT_EQ(s->port(), 51820);
  EXPECT_EQ(fmt::format("{}", *s), "203.0.113.7:51820");
  auto s6 = SocketAddr::parse("[fd00::1]:443");
  ASSERT_TRUE(s6 && s6->is_v6());
  EXPECT_EQ(s6->to_string(), "[fd00::1]:443");
  // Port 65536 is out of range, and an IPv6 address with a port must be in brackets.
  EXPECT_FALSE(SocketAddr::parse("1.2.3.4:65536"));
  EXPECT_FALSE(SocketAddr::parse("fd00::1:443"));
  // dbg of an IpAddr prints the plain dotted form.
  EXPECT_EQ(fmt::format("{}", tarnlink::dbg(IpAddr(Ipv4Addr(1, 2, 3, 4)))), "1.2.3.4");
}
