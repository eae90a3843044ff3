/*
 * Reads a socket address out of raw sockaddr bytes, as both systems' resolvers hand them over.
 */
#include "platform/resolver.hpp"

#include <array>

namespace tarnlink::platform {

std::optional<net::SocketAddr> address_of_sockaddr(bool ipv6, Bytes sockaddr, uint16_t port) {
  ByteReader r(sockaddr);
  if (ipv6) {
    std::array<uint8_t, 16> octets{};
    // Eight bytes of family, port and flow label come before the 16 IPv6 octets; for IPv4, four
    // bytes of family and port come before the address.
    if (!r.skip(8) || !r.array(octets)) return std::nullopt;
    return net::SocketAddr(net::SocketAddrV6{net::Ipv6Addr(octets), port});
  }
  std::array<uint8_t, 4> octets{};
  if (!r.skip(4) || !r.array(octets)) return std::nullopt;
  return net::SocketAddr(net::SocketAddrV4{net::Ipv4Addr(octets), port});
}

}  // namespace tarnlink::platform
