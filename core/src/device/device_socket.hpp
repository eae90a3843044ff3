// Preparing the UDP socket that carries a tunnel's encrypted transport:
// ICMP errors must not fail its receives, and its datagrams must leave
// through the physical interface even once the tunnel's routes send all
// other traffic into the tunnel. Neither step can fail; problems are logged
// and the tunnel goes on.
//
// `open_transport_socket` is the whole preparation, the same for every
// tunnel and for the negotiation diagnostic: a new IPv4 socket, its buffers
// grown, bound to any address, connection-reset reports off, pinned (unless
// asked not to), connected to the endpoint and given its receive time-out.
// Each caller names its own logger and prefix, and its error contexts, so
// that its lines and errors read as its own; without them the lines go to
// the device module's logger without a prefix.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.hpp"
#include "base/net.hpp"
#include "platform/udp.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tarnlink::device {

// The send and receive buffers a tunnel's transport socket asks for (7 MiB):
// room for the bursts a fast link delivers while a data thread is busy.
inline constexpr std::size_t kTransportSocketBuffer = 0x700000;

struct SocketPreparation {
  // Send and receive buffers asked for; 0 keeps the system's.
  std::size_t buffer_bytes = 0;
  // Pinned to the physical interface towards the endpoint. Off for a
  // socket that lives while the routes are as they were.
  bool pin = true;
  // Bounds every receive; zero waits for ever.
  std::chrono::milliseconds recv_timeout{0};
  // Where the preparation's lines go, and the prefix that makes them read
  // as the caller's own ("{prefix}: encrypted transport pinned to ...");
  // without them, the device module's logger and no prefix.
  spdlog::logger* log = nullptr;
  const char* prefix = nullptr;
  // How the buffer warnings name the two buffers ("{prefix}: could not grow
  // {recv_buffer}: {}"): the WireGuard pump's words by default, the OpenVPN
  // runtime says "the UDP receive buffer" and "the UDP send buffer".
  const char* recv_buffer = "UDP recv buffer";
  const char* send_buffer = "UDP send buffer";
  // Tells the buffer sizes granted, at info level, each as Ok(n) or
  // Err(error).
  bool report_buffers = false;
  // The contexts of the failing steps; no connect context returns its
  // error as it is. A refused time-out is always returned as it is.
  const char* create_context = "creating UDP socket";
  const char* bind_context = "binding UDP socket";
  const char* connect_context = "connecting UDP socket to {}";
};

void disable_udp_connreset(platform::UdpSocket& socket, const SocketPreparation& how = {});

// Pins the socket to the interface the system would use for `endpoint`.
void pin_to_physical_interface(platform::UdpSocket& socket, net::Ipv4Addr endpoint,
                               const SocketPreparation& how = {});

// The prepared socket, connected to `endpoint`. Nothing has been sent on it.
Result<std::shared_ptr<platform::UdpSocket>> open_transport_socket(net::SocketAddrV4 endpoint,
                                                                   const SocketPreparation& how);

}  // namespace tarnlink::device
