#include "platform/iphelper.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/netlink_linux.hpp"

namespace tarnlink {
namespace {

TEST(IpHelper, InterfaceLookups) {
  // On Linux the interface index stands in for the LUID.
  auto lo = platform::interface_alias_to_luid("lo");
  ASSERT_TRUE(lo) << lo.error().chain();
  EXPECT_GT(*lo, 0u);
  // A name that no interface carries, an empty name and a name longer than any interface name may
  // be must all fail rather than give an index.
  EXPECT_FALSE(platform::interface_alias_to_luid("tlnk-none0"));
  EXPECT_FALSE(platform::interface_alias_to_luid(""));
  EXPECT_FALSE(platform::interface_alias_to_luid("a-name-far-too-long-for-an-interface"));

  auto best = platform::best_interface(net::Ipv4Addr(127, 0, 0, 1));
  ASSERT_TRUE(best) << best.error().chain();
  // The route to loopback leaves through lo itself, so both lookups must agree on one index.
  EXPECT_EQ(*best, *lo);
  EXPECT_TRUE(platform::flush_ip_path_table());
}

// A header, then `body`, padded to 4 bytes.
template <typename Header>
std::vector<std::uint8_t> framed(const Header& h, const std::vector<std::uint8_t>& body) {
  // The total is rounded up to a multiple of 4: a 16-byte nlmsghdr with a 3-byte body gives
  // (16+3+3)/4*4 = 20 bytes. The padding is zero because the vector is value-initialized.
  std::vector<std::uint8_t> out((sizeof h + body.size() + 3) / 4 * 4);
  std::memcpy(out.data(), &h, sizeof h);
  if (!body.empty()) std::memcpy(out.data() + sizeof h, body.data(), body.size());
  return out;
}

// Netlink messages and route attributes as the kernel writes them, in host
// byte order; `length` overrides the header's length field.
std::vector<std::uint8_t> message(std::uint16_t type, const std::vector<std::uint8_t>& body,
                                  std::optional<std::uint32_t> length = std::nullopt) {
  nlmsghdr h{};
  // NLMSG_LENGTH counts the header and the body without trailing padding. An override lets a case
  // claim a length that the buffer does not hold.
  h.nlmsg_len = length.value_or(static_cast<std::uint32_t>(NLMSG_LENGTH(body.size())));
  h.nlmsg_type = type;
  return framed(h, body);
}

std::vector<std::uint8_t> attribute(std::uint16_t type, const std::vector<std::uint8_t>& payload,
                                    std::optional<std::uint16_t> length = std::nullopt) {
  rtattr a{};
  a.rta_len = length.value_or(static_cast<std::uint16_t>(RTA_LENGTH(payload.size())));
  a.rta_type = type;
  return framed(a, payload);
}

std::vector<std::uint8_t> u32(std::uint32_t v) {
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

std::vector<std::uint8_t> route(const std::vector<std::vector<std::uint8_t>>& attributes) {
  // The rtmsg stays all zero, since only the attributes after it decide the reply.
  std::vector<std::uint8_t> body(sizeof(rtmsg));
  for (const auto& a : attributes) body.insert(body.end(), a.begin(), a.end());
  return message(RTM_NEWROUTE, body);
}

TEST(IpHelper, RouteRepliesAreReadWithinTheirBounds) {
  const auto oif7 = attribute(RTA_OIF, u32(7));
  const auto good = route({attribute(RTA_TABLE, u32(254)), oif7});
  // An NLMSG_ERROR with an empty body lacks the error code that the parser has to read.
  const auto truncated_error = message(NLMSG_ERROR, {});
  // Dropping the last 4 bytes removes the RTA_OIF value while the header still claims the full
  // length.
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 4);
  // The 3-byte NOOP body is padded to 4 bytes, so the route begins at the next aligned offset,
  // which the parser must step to.
  std::vector<std::uint8_t> noop_then_route = message(NLMSG_NOOP, {1, 2, 3});
  noop_then_route.resize(noop_then_route.size() + good.size());
  std::copy(good.begin(), good.end(), noop_then_route.end() - static_cast<std::ptrdiff_t>(good.size()));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> buffer;
    std::optional<std::uint32_t> index;  // expected when the reply succeeds
    int error = 0;                       // expected errno, -1 for malformed
  };
  // The error body holds the negative errno as the kernel writes it. A code that is no errno maps
  // to ENETUNREACH, as does a route with no output interface.
  const Case cases[] = {
      {"route with its output interface", good, 7u},
      {"route after a message of another type", noop_then_route, 7u},
      {"nothing decisive yet", message(NLMSG_NOOP, {}), std::nullopt},
      {"empty buffer", {}, std::nullopt},
      {"the kernel's error", message(NLMSG_ERROR, u32(static_cast<std::uint32_t>(-EHOSTUNREACH))), std::nullopt,
       EHOSTUNREACH},
      {"an error code that is no errno", message(NLMSG_ERROR, u32(0x80000000u)), std::nullopt, ENETUNREACH},
      {"route without output interface", route({attribute(RTA_TABLE, u32(254))}), std::nullopt, ENETUNREACH},
      {"error message without its code", truncated_error, std::nullopt, -1},
      {"message longer than the buffer", message(RTM_NEWROUTE, std::vector<std::uint8_t>(12), 200), std::nullopt, -1},
      {"message shorter than its header", message(NLMSG_NOOP, {}, 8), std::nullopt, -1},
      {"route shorter than its header", message(RTM_NEWROUTE, {0, 0, 0, 0}), std::nullopt, -1},
      {"attribute past its message", route({attribute(RTA_OIF, u32(7), 40)}), std::nullopt, -1},
      {"attribute shorter than its header", route({attribute(RTA_OIF, {}, 2)}), std::nullopt, -1},
      {"route cut short by the end of the buffer", cut, std::nullopt, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = platform::parse_route_reply(c.buffer);
    if (c.error == 0) {
      ASSERT_TRUE(got) << got.error().chain();
      EXPECT_EQ(*got, c.index);
    } else if (c.error > 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), std::error_code(c.error, std::generic_category())) << got.error().chain();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().chain().find("malformed netlink reply"), std::string::npos) << got.error().chain();
    }
  }
}

}  // namespace
}  // namespace tarnlink
