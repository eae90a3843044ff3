// The system name resolver.
// Resolving returns `Result<T>`; reading one socket address answers
// `std::optional`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::platform {

// Every address of `host` for UDP, IPv4 and IPv6, in the resolver's order,
// each with `port`. A numeric host is taken as it is. Fails with the
// resolver's own text when the name cannot be resolved.
Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port);

// For the system files behind resolve_host: the address in the bytes of a
// sockaddr_in, or of a sockaddr_in6 for `ipv6`, with `port`; nothing when
// the bytes are too few. Both systems lay them out alike: family and port,
// then the IPv4 address, or the flow label and the IPv6 address.
std::optional<net::SocketAddr> address_of_sockaddr(bool ipv6, Bytes sockaddr, uint16_t port);

}  // namespace tarnlink::platform
