// An OpenVPN pump brought up as the runtime brings it up, against the
// scripted server on loopback: the endpoint, the negotiation on a socket of
// the real steps, the TUN device of the pushed plan (in the namespace the
// calling thread is in), then the threads. `socket_share`, when given, is
// handed a share of the pump's socket.
#pragma once

#include "openvpn/server_peer.hpp"
#include "tunnel/openvpn.hpp"
#include "tunnel/openvpn_pump.hpp"

namespace tarnlink::testing {

inline Result<tunnel::OpenVpnPump> start_openvpn_pump_against(
    const openvpn::testing::ServerPeer& peer, const device::PumpThreadHook& hook = {},
    std::shared_ptr<platform::UdpSocket>* socket_share = nullptr) {
  const tunnel::OpenVpnSteps steps = tunnel::default_openvpn_steps();
  const openvpn::OpenVpnProfile profile = openvpn::testing::server_peer_profile(peer);
  const net::SocketAddrV4 endpoint = TL_TRY(tunnel::select_remote(profile));
  auto socket = TL_TRY(steps.open_socket(endpoint));
  auto session = TL_TRY(steps.negotiate(profile, 1420, true, *socket));
  auto plan = TL_TRY(tunnel::plan_from_pushed_settings(profile, session, endpoint));
  auto device = TL_TRY(steps.open_tun({.addresses = plan.addresses, .mtu = plan.mtu, .peer = plan.peer}));
  if (socket_share) *socket_share = socket;
  return tunnel::detail::start_pump_with(std::move(session), std::move(socket), std::move(device),
                                         SystemClock::shared(), hook);
}

}  // namespace tarnlink::testing
