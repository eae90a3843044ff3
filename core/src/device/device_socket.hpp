// Preparing the UDP socket that carries a tunnel's encrypted transport:
// ICMP errors must not fail its receives, and its datagrams must leave
// through the physical interface even once the tunnel's routes send all
// other traffic into the tunnel. Neither step can fail; problems are logged
// and the tunnel goes on.
#pragma once

#include "base/net.hpp"
#include "platform/udp.hpp"

namespace tarnlink::tunnel {

void disable_udp_connreset(platform::UdpSocket& socket);

// Pins the socket to the interface the system would use for `endpoint`.
void pin_to_physical_interface(platform::UdpSocket& socket, net::Ipv4Addr endpoint);

}  // namespace tarnlink::tunnel
