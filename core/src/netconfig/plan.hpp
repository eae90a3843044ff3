// What a tunnel asks of the operating system's network configuration.
// Plain values; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/debug.hpp"
#include "base/net.hpp"

namespace tarnlink::netconfig {

struct NetworkPlan {
  // The tunnel interface's own addresses.
  std::vector<net::IpNet> addresses;
  // The tunnel's resolvers, in the configuration's order.
  std::vector<net::IpAddr> dns;
  // Destinations to route into the tunnel besides the default route.
  std::vector<net::IpNet> routes;
  // The VPN server's UDP endpoint, already resolved.
  net::SocketAddr endpoint;
  // MTU of the tunnel interface.
  std::optional<uint16_t> mtu;
  // Point-to-point peer of the interface address.
  std::optional<net::Ipv4Addr> peer;
  // All IPv4 traffic goes through the tunnel.
  bool full_tunnel = false;

  bool operator==(const NetworkPlan&) const = default;
};

// The IPv4 entries of the plan's resolvers, in order.
std::vector<net::Ipv4Addr> ipv4_dns(const NetworkPlan& plan);

inline std::string_view debug_name(const NetworkPlan*) { return "NetworkPlan"; }
inline void debug_fields(DebugStruct& s, const NetworkPlan& p) {
  s.field("addresses", p.addresses)
      .field("dns", p.dns)
      .field("routes", p.routes)
      .field("endpoint", p.endpoint)
      .field("mtu", p.mtu)
      .field("peer", p.peer)
      .field("full_tunnel", p.full_tunnel);
}

}  // namespace tarnlink::netconfig
