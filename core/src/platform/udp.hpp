// IPv4 UDP sockets for the tunnels' encrypted transport and the self-test.
//
// Receive failures are told apart by kind (`socket_error_kind`): would-block
// (a non-blocking socket with nothing queued), timed-out (the receive
// time-out passed), connection reset (an ICMP error came back for an earlier
// datagram; Windows reports it as a reset, Linux as "connection refused")
// truncated (a datagram longer than the receive buffer: it is lost, the
// socket stays usable) and everything else. Send and receive take caller
// buffers and allocate nothing on success.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::platform {

enum class SocketErrorKind { WouldBlock, TimedOut, ConnectionReset, Truncated, Other };
SocketErrorKind socket_error_kind(const Error& e);

struct Datagram {
  size_t size = 0;
  net::SocketAddrV4 from;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& o) noexcept : handle_(o.handle_), nonblocking_(o.nonblocking_) { o.handle_ = -1; }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  ~UdpSocket();

  static Result<UdpSocket> create_v4();

  Result<void> bind(net::SocketAddrV4 local);
  Result<void> connect(net::SocketAddrV4 remote);
  Result<net::SocketAddrV4> local_address() const;

  // On a connected socket.
  Result<size_t> send(std::span<const uint8_t> data);
  Result<size_t> recv(std::span<uint8_t> buf);
  // On any socket.
  Result<size_t> send_to(std::span<const uint8_t> data, net::SocketAddrV4 to);
  Result<Datagram> recv_from(std::span<uint8_t> buf);

  // No time-out (nullopt or zero) waits for ever.
  Result<void> set_recv_timeout(std::optional<std::chrono::milliseconds> timeout);
  Result<void> set_nonblocking(bool on);

  // SO_RCVBUF / SO_SNDBUF. What the getters answer is what the system
  // granted (Linux reports twice the requested size, capped by its limits).
  Result<void> set_recv_buffer(size_t bytes);
  Result<void> set_send_buffer(size_t bytes);
  Result<size_t> recv_buffer() const;
  Result<size_t> send_buffer() const;

  // Stops ICMP port-unreachable replies from failing later receives
  // (SIO_UDP_CONNRESET on Windows). Linux reports them only on connected
  // sockets as one "connection refused" per ICMP message, which the
  // receive kinds cover, so there it does nothing.
  Result<void> disable_connection_reset();
  // Sends this socket's datagrams out of the given interface whatever the
  // routing table says (IP_UNICAST_IF; on Linux SO_BINDTODEVICE when the
  // former is unavailable).
  Result<void> set_unicast_interface(uint32_t index);
  // The interface index set by set_unicast_interface, 0 when none.
  Result<uint32_t> unicast_interface() const;

 private:
  explicit UdpSocket(intptr_t h) : handle_(h) {}
  Error recv_error(int err) const;
  intptr_t handle_ = -1;
  bool nonblocking_ = false;
};

}  // namespace tarnlink::platform
