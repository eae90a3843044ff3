#include "tunnel/tunnel.hpp"

namespace tarnlink::tunnel {

std::string_view to_name(TunnelKind k) { return k == TunnelKind::WireGuard ? "WireGuard" : "OpenVpn"; }

Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->stop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Tunnel::~Tunnel() {
  if (impl_) impl_->stop();
}

void stop_tunnel(Tunnel tunnel) {
  if (tunnel.impl_) {
    tunnel.impl_->stop();
    tunnel.impl_.reset();
  }
}

Result<Tunnel> connect_tunnel(std::string_view, std::optional<std::string>) {
  return fail("tunnels are not available in this build yet");
}

Result<Tunnel> connect_without_routes(std::string_view, std::optional<std::string>) {
  return fail("tunnels are not available in this build yet");
}

}  // namespace tarnlink::tunnel
