// Interface and route lookups of the IP Helper facility.
// Lookups return `Result<T>`.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::platform {

// The 64-bit locally unique id of the interface with this alias. On Linux,
// where interfaces have no LUID, the interface index stands in for it.
Result<uint64_t> interface_alias_to_luid(std::string_view alias);
// The index of the interface through which the system would send to `dest`.
Result<uint32_t> best_interface(net::Ipv4Addr dest);
// Empties the system's cache of IP paths for IPv4 and IPv6. On Linux, which
// keeps no such cache apart from the routes, this does nothing.
Result<void> flush_ip_path_table();

}  // namespace tarnlink::platform
