// OpenVPN tunnels: the server's endpoint, the negotiation on the caller's
// thread (the one loop the negotiation diagnostic drives too), the network
// plan from the settings the server pushed, and the
// start and stop orders around the network changes; the pump that carries
// a running tunnel is tunnel/openvpn_pump.hpp's.
//
// The steps a start takes (pick the endpoint, open the socket, negotiate,
// open the TUN device, apply the plan, start the pump, roll back) are
// reached through `OpenVpnSteps`, so that the orders and their roll-backs
// can be checked with stand-ins; `default_openvpn_steps()` gives the real
// ones.
//
// Starting returns `Result<T>` and undoes the steps taken before the
// failure; once running, health is polled (`is_healthy`), and stopping
// cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "device/device.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig/plan.hpp"
#include "openvpn/config.hpp"
#include "openvpn/session.hpp"
#include "platform/udp.hpp"
#include "tunnel/runtime.hpp"

namespace tarnlink::tunnel {

// The server's IPv4 UDP address: the profile's first UDP remote, resolved.
Result<net::SocketAddrV4> select_remote(const openvpn::OpenVpnProfile& profile);

// The network plan of an established session.
Result<netconfig::NetworkPlan> plan_from_pushed_settings(const openvpn::OpenVpnProfile& profile,
                                                         const openvpn::Session& session, net::SocketAddrV4 endpoint);

// What the one negotiation loop leaves to its caller. The runtime and the
// negotiation diagnostic drive the same loop and differ only in what they
// say and what they forgive: the runtime logs and goes on past a send that
// fails or an ICMP error, and drops data packets itself; the diagnostic
// counts every datagram, hands each to the session and ends on any error.
class NegotiationObserver {
 public:
  virtual ~NegotiationObserver() = default;
  // A datagram of at least one byte came; answers whether the session
  // takes it.
  virtual bool received(Bytes datagram) = 0;
  // A receive failed other than by a time-out or finding nothing (a
  // datagram too long for the buffer included): nothing to go on, or the
  // error that ends the negotiation.
  virtual std::optional<Error> receive_failed(Error error) = 0;
  // Sends what the session produced, in order; an error ends the
  // negotiation.
  virtual Result<void> send(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) = 0;
  // The error when the negotiation's 30 s have passed.
  virtual Error timed_out() = 0;
};

// Negotiates `session` over the connected `socket`: its first reset, then
// every datagram received and the session's timers every 200 ms, until the
// session is established with its settings or 30 s have passed on the
// session's clock. Receives into a buffer of `buffer_bytes`; each receive
// waits at most the socket's time-out. The session's own errors end it.
Result<void> negotiate_over(openvpn::Session& session, platform::UdpSocket& socket, std::size_t buffer_bytes,
                            NegotiationObserver& observer);

struct OpenVpnSteps {
  std::function<Result<net::SocketAddrV4>(const openvpn::OpenVpnProfile&)> select_remote;
  // Opens, pins and connects the tunnel's socket; sends nothing. Each
  // negotiation attempt has a fresh one.
  std::function<Result<std::shared_ptr<platform::UdpSocket>>(net::SocketAddrV4 endpoint)> open_socket;
  // One negotiation attempt over the socket, from the first reset to an
  // established session; `send_options` sends the client's options string.
  std::function<Result<openvpn::Session>(const openvpn::OpenVpnProfile&, std::uint16_t mtu, bool send_options,
                                         platform::UdpSocket&)>
      negotiate;
  std::function<Result<device::TunDevicePtr>(const device::TunPlan&)> open_tun;
  // The device's interface name, or "unknown".
  std::function<std::string(const device::TunDevicePtr&)> device_name;
  std::function<Result<netconfig::Restorer>(const netconfig::NetworkPlan&, std::string_view alias)> apply;
  // Starts the pump's threads on the session, the socket and the device,
  // all taken over.
  std::function<Result<std::unique_ptr<TunnelBackend>>(openvpn::Session, std::shared_ptr<platform::UdpSocket>,
                                                       device::TunDevicePtr)>
      start_pump;
  std::function<void(netconfig::Restorer&)> rollback;
};

OpenVpnSteps default_openvpn_steps();

// A running OpenVPN tunnel.
class OpenVpnTunnel final : public RuntimeTunnel {
 public:
  using RuntimeTunnel::RuntimeTunnel;
  ~OpenVpnTunnel() override;

  TunnelKind kind() const override { return TunnelKind::OpenVpn; }
  // No failure recorded.
  bool is_healthy() const override;
  // The exit notification and the threads first, then the network changes.
  void stop() override;
};

// Negotiates and starts the tunnel. `without_network_changes` leaves routes,
// DNS and the kill switch alone. The profile must have passed
// `check_required_options`.
Result<std::unique_ptr<OpenVpnTunnel>> start_openvpn_tunnel(openvpn::OpenVpnProfile profile,
                                                            bool without_network_changes, const OpenVpnSteps& steps);
void stop_openvpn_tunnel(std::unique_ptr<OpenVpnTunnel> tunnel);

}  // namespace tarnlink::tunnel
