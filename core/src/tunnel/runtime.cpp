/*
 * Holds what both tunnel runtimes share: the network changes, interface name and backend. It
 * guards stop and roll-back so that each runs at most once.
 */
#include "tunnel/runtime.hpp"

namespace tarnlink::tunnel {

std::string_view display_name(TunnelKind k) { return k == TunnelKind::WireGuard ? "WireGuard" : "OpenVPN"; }

RuntimeTunnel::RuntimeTunnel(std::optional<netconfig::Restorer> restorer, std::string interface_name,
                             std::unique_ptr<TunnelBackend> backend, Rollback rollback)
    : restorer_(std::move(restorer)),
      interface_(std::move(interface_name)),
      backend_(std::move(backend)),
      rollback_(std::move(rollback)) {}

bool RuntimeTunnel::begin_stop() {
  if (stopped_) return false;
  stopped_ = true;
  return true;
}

void RuntimeTunnel::roll_back() {
  if (!restorer_) return;
  rollback_(*restorer_);
  // Resetting the restorer makes any later roll_back return early, so the journal is replayed at
  // most once.
  restorer_.reset();
}

}  // namespace tarnlink::tunnel
