// The system name resolver.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::platform {

// Every address of `host` for UDP, IPv4 and IPv6, in the resolver's order,
// each with `port`. A numeric host is taken as it is. Fails with the
// resolver's own text when the name cannot be resolved.
Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port);

}  // namespace tarnlink::platform
