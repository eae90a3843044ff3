// The face of the tunnels towards the front end: connect a configuration
// text (WireGuard or OpenVPN, decided by the text alone), poll the running
// tunnel for failures, health and statistics, and stop it.
// Connecting returns `Result<Tunnel>`; once running, failures are polled
// through `last_error()` and `is_healthy()`, and stopping cannot fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/memory.hpp"
#include "tunnel/runtime.hpp"

namespace tarnlink::tunnel {

// A running tunnel, owned by the front end until `stop_tunnel`. A tunnel that
// is destroyed without being stopped is stopped then.
class Tunnel {
 public:
  explicit Tunnel(std::unique_ptr<TunnelImpl> impl) : impl_(std::move(impl)) {}
  Tunnel(Tunnel&&) noexcept = default;
  Tunnel& operator=(Tunnel&&) noexcept;
  ~Tunnel();

  TunnelKind kind() const { return impl_->kind(); }
  const std::string& interface_name() const { return impl_->interface_name(); }
  std::optional<std::string> last_error() const { return impl_->last_error(); }
  bool is_healthy() const { return impl_->is_healthy(); }
  TunnelStats stats() const { return impl_->stats(); }

 private:
  friend void stop_tunnel(Tunnel tunnel);
  std::unique_ptr<TunnelImpl> impl_;
};

// Brings a tunnel up with routes, DNS and kill switch applied. The
// passphrase unlocks an encrypted OpenVPN key; it stays in wiped storage.
Result<Tunnel> connect_tunnel(std::string_view text, std::optional<crypto::SecretString> passphrase);
// Brings a tunnel up without any network change.
Result<Tunnel> connect_without_routes(std::string_view text, std::optional<crypto::SecretString> passphrase);
// Takes the tunnel down and rolls its network changes back; never fails.
void stop_tunnel(Tunnel tunnel);

}  // namespace tarnlink::tunnel
