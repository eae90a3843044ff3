// WireGuard tunnels: the choice of backend (the kernel driver or the
// userspace engine), the network plan of a configuration, and the start and
// stop orders around the network changes.
#pragma once

#include <string_view>

#include "netconfig/plan.hpp"
#include "tunnel/tunnel.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::tunnel {

// The value of TARNLINK_BACKEND that forces the userspace engine.
inline constexpr std::string_view kUserspaceBackendName = "tarngine";

enum class WgBackend { Kernel, Userspace };
std::string_view to_name(WgBackend b);

// True unless one line of the text, trimmed, is "[Interface]" (ASCII case
// ignored).
bool looks_like_openvpn(std::string_view text);

// Userspace when TARNLINK_BACKEND names the engine or the driver library is
// missing (with a warning); otherwise Kernel.
WgBackend choose_backend();

netconfig::NetworkPlan plan_from_wireguard(const wgconf::WgConfig& config, net::SocketAddr endpoint);

}  // namespace tarnlink::tunnel
