/*
 * Carries out the transport socket's preparation in a fixed order: create, size the buffers, bind,
 * turn off connection resets, pin, connect and set the time-out. Errors are returned only from
 * creation, binding, connecting and the time-out. The buffer, connection-reset and pinning steps
 * only log warnings through the caller's logger and prefix.
 */
#include "device/device_socket.hpp"

#include "log/log.hpp"
#include "platform/iphelper.hpp"

namespace tarnlink::device {

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::tunnel::device");
  return l;
}

template <typename T>
std::string outcome_text(const Result<T>& r) {
  // Renders a result as Ok(value) or Err(error) for the buffer report.
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error());
}

spdlog::logger& log_of(const SocketPreparation& how) { return how.log ? *how.log : lg(); }

// What starts each line: "{prefix}: ", or nothing.
std::string lead(const SocketPreparation& how) { return how.prefix ? fmt::format("{}: ", how.prefix) : std::string(); }

}  // namespace

void disable_udp_connreset(platform::UdpSocket& socket, const SocketPreparation& how) {
  // A refusal is only warned about, and the socket stays usable.
  if (auto r = socket.disable_connection_reset(); !r) {
    log_of(how).warn("{}disabling UDP connreset failed: {}", lead(how), r.error());
  }
}

void pin_to_physical_interface(platform::UdpSocket& socket, net::Ipv4Addr endpoint, const SocketPreparation& how) {
  spdlog::logger& log = log_of(how);
  auto index = platform::best_interface(endpoint);
  // Without an interface index the socket is left unpinned.
  if (!index) {
    log.warn("{}cannot find physical interface for endpoint: {}", lead(how), index.error());
    return;
  }
  if (auto r = socket.set_unicast_interface(*index); !r) {
    log.warn("{}binding transport to interface {} failed: {}", lead(how), *index, r.error());
    return;
  }
  log.info("{}encrypted transport pinned to physical interface index {}", lead(how), *index);
}

Result<std::shared_ptr<platform::UdpSocket>> open_transport_socket(net::SocketAddrV4 endpoint,
                                                                   const SocketPreparation& how) {
  spdlog::logger& log = log_of(how);
  auto socket =
      std::make_shared<platform::UdpSocket>(TL_TRY_CTX(platform::UdpSocket::create_v4(), "{}", how.create_context));
  // Each buffer is tried on its own, so a refused receive size still lets the send size be set.
  if (how.buffer_bytes > 0) {
    if (auto r = socket->set_recv_buffer(how.buffer_bytes); !r) {
      log.warn("{}could not grow {}: {}", lead(how), how.recv_buffer, r.error());
    }
    if (auto r = socket->set_send_buffer(how.buffer_bytes); !r) {
      log.warn("{}could not grow {}: {}", lead(how), how.send_buffer, r.error());
    }
  }
  // Checking the level first avoids querying and formatting both buffer sizes when info lines
  // would be dropped.
  if (how.report_buffers && log.should_log(spdlog::level::info)) {
    log.info("{}udp socket buffers: rcv {} snd {}", lead(how), outcome_text(socket->recv_buffer()),
             outcome_text(socket->send_buffer()));
  }
  TL_TRY_CTX(socket->bind(net::SocketAddrV4{net::Ipv4Addr(0, 0, 0, 0), 0}), "{}", how.bind_context);
  disable_udp_connreset(*socket, how);
  if (how.pin) pin_to_physical_interface(*socket, endpoint.ip, how);
  if (how.connect_context) {
    // The connect context is a runtime format string that receives the endpoint as its one
    // argument.
    TL_TRY_CTX(socket->connect(endpoint), fmt::runtime(how.connect_context), endpoint);
  } else {
    TL_TRY(socket->connect(endpoint));
  }
  TL_TRY(socket->set_recv_timeout(how.recv_timeout));
  return socket;
}

}  // namespace tarnlink::device
