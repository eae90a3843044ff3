#include "tunnel/wireguard.hpp"

#include "base/text.hpp"

namespace tarnlink::tunnel {

std::string_view to_name(WgBackend b) { return b == WgBackend::Kernel ? "Kernel" : "Userspace"; }

bool looks_like_openvpn(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (text::iequals_ascii(text::trim(line), "[Interface]")) return false;
  }
  return true;
}

netconfig::NetworkPlan plan_from_wireguard(const wgconf::WgConfig& config, net::SocketAddr endpoint) {
  netconfig::NetworkPlan plan;
  plan.addresses = config.addresses;
  plan.dns = config.dns;
  for (const auto& n : config.allowed_ips) {
    if (n.prefix_len() != 0) plan.routes.push_back(n);
  }
  plan.endpoint = endpoint;
  plan.mtu = config.mtu;
  plan.full_tunnel = config.allowed_ips.empty();
  for (const auto& n : config.allowed_ips) {
    if (n.is_v4() && n.prefix_len() == 0) plan.full_tunnel = true;
  }
  return plan;
}

}  // namespace tarnlink::tunnel
