// The PUSH_REPLY reader on any message. Beyond not crashing: only messages
// that begin with "PUSH_REPLY," are read, and what a server can push keeps
// the bounds the tunnel relies on.
#include <algorithm>
#include <string>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "openvpn/config.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnlink;
  const std::string_view message = fuzz::as_text({data, size});
  auto pushed = openvpn::parse_push_reply(message);
  if (!message.starts_with("PUSH_REPLY,")) {
    FUZZ_CHECK(!pushed, "a message that is no PUSH_REPLY was read");
    return 0;
  }
  if (!pushed) {
    FUZZ_CHECK(openvpn::as_profile_error(pushed.error()) != nullptr, "a parse error without its ProfileError");
    return 0;
  }
  const auto& p = *pushed;
  for (const auto& r : p.routes_ipv6) FUZZ_CHECK(r.prefix_len <= 128, "an IPv6 route prefix past 128");
  if (p.ipv6) FUZZ_CHECK(p.ipv6->prefix_len <= 128, "an IPv6 interface prefix past 128");
  if (p.peer_id) FUZZ_CHECK(*p.peer_id <= 0xFFFFFF, "a peer id past 24 bits");
  if (p.redirect_gateway) {
    const auto& f = *p.redirect_gateway;
    FUZZ_CHECK(std::is_sorted(f.begin(), f.end()) && std::adjacent_find(f.begin(), f.end()) == f.end(),
               "redirect-gateway families unsorted or repeated");
  }
  return 0;
}
