/*
 * Collects the plan's IPv4 resolvers, keeping their order and dropping IPv6 ones.
 */
#include "netconfig/plan.hpp"

namespace tarnlink::netconfig {

std::vector<net::Ipv4Addr> ipv4_dns(const NetworkPlan& plan) {
  std::vector<net::Ipv4Addr> out;
  for (const auto& a : plan.dns)
    if (a.is_v4()) out.push_back(a.v4());
  return out;
}

}  // namespace tarnlink::netconfig
