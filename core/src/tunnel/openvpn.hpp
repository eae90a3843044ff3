// A running OpenVPN tunnel: bring-up (remote, socket, the negotiation on the
// caller's thread, the network plan from the pushed settings, TUN device,
// network changes), the three pump threads that carry it
// (tunnel/openvpn_pump.hpp), its statistics, and stop (exit notification,
// threads, network roll-back).
//
// Bring-up returns `Result<T>` and undoes what it did on failure; once
// running, a thread's failure is recorded in the first-failure slot and read
// through `failure()` and `healthy()`; stop and the statistics cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "device/device.hpp"
#include "device/packet_pump.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig/plan.hpp"
#include "openvpn/config.hpp"
#include "openvpn/session.hpp"
#include "tunnel/openvpn_pump.hpp"

namespace tarnlink::tunnel {

struct OpenVpnStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::chrono::nanoseconds> last_activity;
};

class OpenVpnTunnel {
 public:
  OpenVpnTunnel() = default;
  OpenVpnTunnel(OpenVpnTunnel&&) noexcept = default;
  OpenVpnTunnel& operator=(OpenVpnTunnel&&) noexcept = default;
  // A tunnel dropped without `stop_openvpn_tunnel` stops itself.
  ~OpenVpnTunnel();

  std::optional<netconfig::Restorer> restorer;
  // tlnk-ovpn-tun2udp, tlnk-ovpn-udp2tun, tlnk-ovpn-timers, with the
  // running flag, the interrupt event and the failure slot.
  device::PumpThreads pump;
  std::string interface;
  net::SocketAddrV4 endpoint;
  PumpShared shared;

  // A copy of the recorded failure, if any: a failure of the session or of
  // the socket or device, or a thread that ended, by an exception too.
  std::optional<std::string> failure() const;
  // No failure recorded and the threads still running.
  bool healthy() const;
};

// The server's IPv4 UDP address: the profile's first UDP remote, resolved.
Result<net::SocketAddrV4> select_remote(const openvpn::OpenVpnProfile& profile);

// Negotiates and starts the tunnel. `without_network_changes` leaves routes,
// DNS and the kill switch alone. The profile must have passed
// `check_required_options`.
Result<OpenVpnTunnel> start_openvpn_tunnel(openvpn::OpenVpnProfile profile, bool without_network_changes);

// The network plan of an established session.
Result<netconfig::NetworkPlan> plan_from_pushed_settings(const openvpn::OpenVpnProfile& profile,
                                                         const openvpn::Session& session, net::SocketAddrV4 endpoint);

// Exit notification, threads stopped and joined, network rolled back.
void stop_openvpn_tunnel(OpenVpnTunnel tunnel);

OpenVpnStats openvpn_tunnel_stats(const OpenVpnTunnel& tunnel);

namespace detail {
// `start_openvpn_tunnel` with `hook` called before each thread starts.
Result<OpenVpnTunnel> start_openvpn_tunnel_with(openvpn::OpenVpnProfile profile, bool without_network_changes,
                                                const device::PumpThreadHook& hook);
}  // namespace detail

}  // namespace tarnlink::tunnel
