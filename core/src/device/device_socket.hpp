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
// Each caller names its own logger and texts, so that its log lines and
// error contexts read as its own; without them the lines go to the device
// module's logger with plain texts.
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

struct SocketPreparation {
  // Send and receive buffers asked for; 0 keeps the system's.
  std::size_t buffer_bytes = 0;
  // Pinned to the physical interface towards the endpoint. Off for a
  // socket that lives while the routes are as they were.
  bool pin = true;
  // Bounds every receive; zero waits for ever.
  std::chrono::milliseconds recv_timeout{0};
  // Where the buffer warnings go, and their texts (one "{}": the error).
  spdlog::logger* log = nullptr;
  const char* recv_buffer_warning = "could not grow UDP recv buffer: {}";
  const char* send_buffer_warning = "could not grow UDP send buffer: {}";
  // Logged at info level, when set, with the sizes granted, each as Ok(n)
  // or Err(error).
  const char* buffers_granted = nullptr;
  // The warning when connection-reset reports stay on (one "{}": the
  // error).
  const char* connreset_warning = "disabling UDP connection-reset reports failed: {}";
  // The pinning's texts: no interface found towards the endpoint (the
  // error), the interface refused (its index, the error), and the pin taken
  // (the index, at info level).
  const char* no_interface_warning = "cannot find the physical interface towards the endpoint: {}";
  const char* pin_warning = "pinning the transport to interface {} failed: {}";
  const char* pinned = "encrypted transport pinned to physical interface index {}";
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
