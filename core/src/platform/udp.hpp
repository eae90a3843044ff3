// IPv4 UDP sockets for the tunnels' encrypted transport and the self-test.
//
// Receive failures are told apart by kind (`socket_error_kind`): would-block
// (a non-blocking socket with nothing queued), timed-out (the receive
// time-out passed), connection reset (an ICMP error came back for an earlier
// datagram; Windows reports it as a reset, Linux as "connection refused")
// truncated (a datagram longer than the receive buffer: it is lost, the
// socket stays usable) and everything else. Send and receive take caller
// buffers and allocate nothing on success.
//
// The batch calls move several datagrams per system call where the system
// allows it: on Linux recvmmsg, and sendmmsg with each run of equal-sized
// datagrams handed over as one segmented (UDP GSO) message; on Windows they
// are loops of the single-datagram calls.
//
// Every call returns `Result<T>`; `socket_error_kind` tells the kind of a
// failure, as above.
#pragma once

#include <atomic>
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

// One slot of a batch receive: the caller's buffer and what arrived in it.
struct RecvSlot {
  std::span<uint8_t> buffer;
  size_t size = 0;
  // Longer than the buffer: what did not fit is lost, the slot holds no
  // datagram.
  bool truncated = false;
};

// The most datagrams one batch call moves.
inline constexpr size_t kMaxUdpBatch = 64;

class UdpSocket {
 public:
  UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& o) noexcept
      : handle_(o.handle_), nonblocking_(o.nonblocking_), segmentation_(o.segmentation_.load()) {
    o.handle_ = -1;
  }
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  ~UdpSocket();

  static Result<UdpSocket> create_v4();

  Result<void> bind(net::SocketAddrV4 local);
  Result<void> connect(net::SocketAddrV4 remote);
  Result<net::SocketAddrV4> local_address() const;

  // On a connected socket.
  Result<size_t> send(std::span<const uint8_t> data);
  Result<size_t> recv(std::span<uint8_t> buf);
#ifndef _WIN32
  // On any socket. The tunnels use connected sockets only; these serve the
  // Linux tests' peers.
  Result<size_t> send_to(std::span<const uint8_t> data, net::SocketAddrV4 to);
  Result<Datagram> recv_from(std::span<uint8_t> buf);
#endif

  // On a connected socket. Waits for the first datagram as recv does (its
  // errors are recv's, a truncated first datagram aside), then takes those
  // already queued, up to slots.size() (at most kMaxUdpBatch). Answers the
  // number of slots filled, in arrival order; a datagram longer than its
  // slot marks the slot truncated and does not fail the call.
  Result<size_t> recv_batch(std::span<RecvSlot> slots);
  // The same without the wait: 0 when nothing is queued.
  Result<size_t> try_recv_batch(std::span<RecvSlot> slots);
  // Sleeps for `delay` (at least; the system may add its timer slack), then
  // takes what is queued as `try_recv_batch` does: a caller that expects
  // more datagrams in a moment gathers them with one wake-up instead of one
  // each. Windows, whose timers cannot wait tens of microseconds, does not
  // sleep.
  Result<size_t> recv_batch_after(std::span<RecvSlot> slots, std::chrono::microseconds delay);
  // On a connected socket. Sends the datagrams in order (at most
  // kMaxUdpBatch) and answers how many of the first went out, at least
  // one; when the first cannot go out, its error. A caller resumes after the
  // datagram that failed.
  Result<size_t> send_batch(std::span<const std::span<const uint8_t>> datagrams);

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
  // Segmented sends, until the system refuses one. Shared by the threads
  // that send on the socket.
  std::atomic<bool> segmentation_{true};
};

}  // namespace tarnlink::platform
