/*
 * Keeps a running tunnel behind the front end's handle and sends a configuration text to the
 * OpenVPN or WireGuard start. The handle stops its tunnel whenever it lets go of it: on
 * assignment, on destruction or through stop_tunnel.
 */
#include "tunnel/tunnel.hpp"

#include "crypto/memory.hpp"
#include "openvpn/config.hpp"
#include "tunnel/openvpn.hpp"
#include "tunnel/wireguard.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::tunnel {

Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    // The tunnel this handle held is stopped before the other's replaces it, and the moved-from
    // handle is left empty.
    if (impl_) impl_->stop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Tunnel::~Tunnel() {
  // A moved-from or already stopped handle holds nothing and so stops nothing.
  if (impl_) impl_->stop();
}

void stop_tunnel(Tunnel tunnel) {
  if (tunnel.impl_) {
    tunnel.impl_->stop();
    // Emptied right after the stop, so the destructor of this by-value parameter finds nothing
    // left to stop.
    tunnel.impl_.reset();
  }
}

namespace {

Result<Tunnel> connect(std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes) {
  // The text alone decides the protocol: any text not recognised as OpenVPN is parsed as a
  // wg-quick config.
  if (openvpn::looks_like_openvpn(text)) {
    auto profile =
        TL_TRY_CTX(openvpn::parse_profile(text, passphrase ? std::optional(passphrase->view()) : std::nullopt),
                   "parsing the provisioned OpenVPN config");
    TL_TRY_CTX(openvpn::check_required_options(profile), "the OpenVPN config is not usable as a client profile");
    auto ovpn = TL_TRY(start_openvpn_tunnel(std::move(profile), no_routes, default_openvpn_steps()));
    return Tunnel(std::move(ovpn));
  }
  auto config = TL_TRY_CTX(wgconf::parse_wg_config(text), "parsing the provisioned wg-quick config");
  const auto steps = default_wg_steps();
  // Both WireGuard starts take the same default steps; no_routes only picks the one that applies
  // no routes, DNS or kill switch.
  auto wg = no_routes ? start_wireguard(config, steps) : start_wireguard_with_network(config, steps);
  // The WireGuard start's error is passed on as it is, with no context added, unlike the OpenVPN
  // parse steps.
  if (!wg) return fail(std::move(wg.error()));
  return Tunnel(std::move(*wg));
}

}  // namespace

// The passphrase only unlocks OpenVPN keys; WireGuard texts carry theirs.
Result<Tunnel> connect_tunnel(std::string_view text, std::optional<crypto::SecretString> passphrase) {
  return connect(text, std::move(passphrase), false);
}

Result<Tunnel> connect_without_routes(std::string_view text, std::optional<crypto::SecretString> passphrase) {
  return connect(text, std::move(passphrase), true);
}

}  // namespace tarnlink::tunnel
