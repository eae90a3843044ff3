#include "device/device_socket.hpp"

#include "log/log.hpp"
#include "platform/iphelper.hpp"

namespace tarnlink::tunnel {

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::tunnel::pump");
  return l;
}

}  // namespace

void disable_udp_connreset(platform::UdpSocket& socket) {
  if (auto r = socket.disable_connection_reset(); !r) lg().warn("pump: disabling UDP connreset failed: {}", r.error());
}

void pin_to_physical_interface(platform::UdpSocket& socket, net::Ipv4Addr endpoint) {
  auto index = platform::best_interface(endpoint);
  if (!index) {
    lg().warn("pump: cannot find physical interface for endpoint: {}", index.error());
    return;
  }
  if (auto r = socket.set_unicast_interface(*index); !r) {
    lg().warn("pump: binding transport to interface {} failed: {}", *index, r.error());
    return;
  }
  lg().info("pump: encrypted transport pinned to physical interface index {}", *index);
}

}  // namespace tarnlink::tunnel
