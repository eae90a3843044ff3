// The bounds the OpenVPN tunnel relies on in options a profile sets or a
// server pushes, checked by the profile and PUSH_REPLY fuzz targets.
#pragma once

#include <algorithm>

#include "fuzz_support.hpp"
#include "openvpn/config.hpp"

namespace tarnlink::fuzz {

inline void check_option_bounds(const tarnlink::openvpn::OpenVpnProfile& p) {
  for (const auto& r : p.routes_ipv6) FUZZ_CHECK(r.prefix_len <= 128, "an IPv6 route prefix past 128");
  if (p.ipv6) FUZZ_CHECK(p.ipv6->prefix_len <= 128, "an IPv6 interface prefix past 128");
  if (p.peer_id) FUZZ_CHECK(*p.peer_id <= 0xFFFFFF, "a peer id past 24 bits");
  if (p.redirect_gateway) {
    const auto& f = *p.redirect_gateway;
    FUZZ_CHECK(std::is_sorted(f.begin(), f.end()) && std::adjacent_find(f.begin(), f.end()) == f.end(),
               "redirect-gateway families unsorted or repeated");
  }
}

}  // namespace tarnlink::fuzz
