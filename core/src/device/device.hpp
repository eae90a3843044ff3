// Setting up what a tunnel that carries its own packets needs: the TUN
// adapter "Tarnlink" made from the tunnel's addresses, and the server endpoint
// resolved to one IPv4 socket address. The UDP socket's preparation is in
// device_socket.hpp. Both tunnels build on this module; it logs under the
// tunnels' device target ("tarnlink_core::tunnel::device").
//
// Functions return `Result<T>`, a chain of context over the platform's cause
// (an OS error code, or the TUN layer's kinds such as permission denied).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "platform/tun.hpp"

namespace tarnlink::device {

inline constexpr std::string_view kTunAdapterName = "Tarnlink";
// The MTU of a tunnel whose configuration sets none, for every tunnel
// (TUN adapter, kernel WireGuard adapter, OpenVPN session).
inline constexpr uint16_t kDefaultTunMtu = 1420;

// The TUN device of a tunnel, shared by its packet threads; the adapter goes
// away with the last holder.
using TunDevicePtr = std::shared_ptr<platform::TunDevice>;

// What the adapter is made from: the TUN device's share of the tunnel's
// network plan.
struct TunPlan {
  // The tunnel interface's own addresses.
  std::vector<net::IpNet> addresses;
  std::optional<uint16_t> mtu;
  // Point-to-point peer of the interface address.
  std::optional<net::Ipv4Addr> peer;
};

// Creates the adapter from the plan's first IPv4 address, its prefix length
// (see tun_prefix_len) and the plan's MTU (1420 when it has none), and
// brings it up. The runtime's presence is checked before anything else.
Result<TunDevicePtr> open_tun_device(const TunPlan& plan);

// The prefix length the adapter gets for `entry`. With a point-to-point
// peer whose address shares the first three octets with the entry's, the
// smallest subnet holding both (from /24 to /30); otherwise the entry's
// own prefix length (logged as a warning when a peer was given).
uint8_t tun_prefix_len(const net::Ipv4Net& entry, std::optional<net::Ipv4Addr> peer);

// "host:port", "a.b.c.d:port" or "[v6]:port" to every socket address the
// system resolver gives, in its order. Literals need no lookup; otherwise
// host and port are split at the last ":", the port being decimal.
Result<std::vector<net::SocketAddr>> resolve_endpoint_all(std::string_view endpoint);

// The first IPv4 socket address of the endpoint.
Result<net::SocketAddrV4> resolve_endpoint_v4(std::string_view endpoint);

}  // namespace tarnlink::device
