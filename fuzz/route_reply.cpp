// The kernel's netlink replies to a route lookup, as best_interface reads
// them. Beyond not reading past the buffer: an interface index comes only
// from a route message's RTA_OIF attribute, so a buffer that holds no
// RTM_NEWROUTE message never yields one.
#include <linux/rtnetlink.h>

#include <cstring>

#include "fuzz_support.hpp"
#include "platform/netlink_linux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto got = tarnlink::platform::parse_route_reply(tarnlink::Bytes(data, size));
  if (!got || !*got) return 0;
  FUZZ_CHECK(size >= NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(4), "an interface from a buffer too short for one");
  bool route = false;
  for (size_t at = 0; at + sizeof(nlmsghdr) <= size && !route;) {
    nlmsghdr h;
    std::memcpy(&h, data + at, sizeof h);
    route = h.nlmsg_type == RTM_NEWROUTE;
    if (h.nlmsg_len < sizeof h) break;
    at += NLMSG_ALIGN(h.nlmsg_len);
  }
  FUZZ_CHECK(route, "an interface without a route message");
  return 0;
}
