/*
 * Runs IPv4 UDP sockets over Winsock, keeping the SOCKET in handle_ as an intptr_t (-1 when none)
 * and reporting failures with the code WSAGetLastError answers. create_v4 starts Winsock through
 * ensure_winsock before making a socket. The batch calls are single calls or loops of send and
 * recv, so a batch receive yields at most one datagram. recv_error passes the Winsock codes
 * through unchanged, and socket_error_kind reads them directly.
 */
#include "platform/udp.hpp"

#include <algorithm>

#include "platform/win32.hpp"

#include <mswsock.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>

namespace tarnlink::platform {

namespace {

// Casts the stored intptr_t back to a SOCKET for each Winsock call.
SOCKET sock(intptr_t h) { return static_cast<SOCKET>(h); }

sockaddr_in to_sockaddr(net::SocketAddrV4 a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.port);
  sin.sin_addr.s_addr = htonl(a.ip.to_u32());
  return sin;
}

net::SocketAddrV4 from_sockaddr(const sockaddr_in& sin) {
  return {net::Ipv4Addr::from_u32(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port)};
}

// Winsock reports the failure of its last call through WSAGetLastError, which is read here before
// any other Winsock call.
std::unexpected<Error> fail_wsa() { return win::fail_win(static_cast<DWORD>(::WSAGetLastError())); }

// Winsock takes option values through char pointers, so the int is passed by address with a cast.
Result<void> set_int_option(intptr_t h, int level, int name, int value) {
  if (::setsockopt(sock(h), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) return fail_wsa();
  return {};
}

Result<size_t> get_int_option(intptr_t h, int level, int name) {
  int value = 0;
  int len = sizeof value;
  if (::getsockopt(sock(h), level, name, reinterpret_cast<char*>(&value), &len) != 0) return fail_wsa();
  return static_cast<size_t>(value);
}

}  // namespace

SocketErrorKind socket_error_kind(const Error& e) {
  auto c = e.code();
  // Only system-category codes are read as Winsock codes; any other category, or no code, answers
  // Other.
  if (!c || c.category() != std::system_category()) return SocketErrorKind::Other;
  switch (c.value()) {
    case WSAEWOULDBLOCK: return SocketErrorKind::WouldBlock;
    case WSAETIMEDOUT: return SocketErrorKind::TimedOut;
    case WSAECONNRESET:
    // WSAECONNRESET, WSAENETRESET and WSAECONNREFUSED all fold into the one reset kind.
    case WSAENETRESET:
    case WSAECONNREFUSED: return SocketErrorKind::ConnectionReset;
    // recv reports a datagram longer than its buffer as WSAEMSGSIZE.
    case WSAEMSGSIZE: return SocketErrorKind::Truncated;
    default: return SocketErrorKind::Other;
  }
}

// Closes the socket this object held before taking the other's; the source is left at -1 so its
// destructor closes nothing.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::closesocket(sock(handle_));
    handle_ = o.handle_;
    nonblocking_ = o.nonblocking_;
    segmentation_.store(o.segmentation_.load());
    o.handle_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (handle_ != -1) ::closesocket(sock(handle_));
}

Result<UdpSocket> UdpSocket::create_v4() {
  // Winsock must be started before the first socket is made.
  TL_TRY(win::ensure_winsock());
  // Receive time-outs (SO_RCVTIMEO) take effect only on a socket made with
  // WSA_FLAG_OVERLAPPED, as socket() makes them; children never inherit it.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return fail_wsa();
  return UdpSocket(static_cast<intptr_t>(s));
}

Result<void> UdpSocket::bind(net::SocketAddrV4 local) {
  sockaddr_in sin = to_sockaddr(local);
  if (::bind(sock(handle_), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail_wsa();
  return {};
}

Result<void> UdpSocket::connect(net::SocketAddrV4 remote) {
  sockaddr_in sin = to_sockaddr(remote);
  if (::connect(sock(handle_), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail_wsa();
  return {};
}

Result<net::SocketAddrV4> UdpSocket::local_address() const {
  sockaddr_in sin{};
  int len = sizeof sin;
  if (::getsockname(sock(handle_), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return fail_wsa();
  return from_sockaddr(sin);
}

// WSAETIMEDOUT (time-out), WSAEWOULDBLOCK (non-blocking, nothing queued)
// and WSAEMSGSIZE (datagram cut short) keep their own codes.
Error UdpSocket::recv_error(int err) const { return win::error(static_cast<DWORD>(err)); }

Result<size_t> UdpSocket::send(std::span<const uint8_t> data) {
  // One call with no EINTR to repeat; success answers the bytes sent.
  int n = ::send(sock(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0);
  if (n == SOCKET_ERROR) return fail_wsa();
  return static_cast<size_t>(n);
}

Result<size_t> UdpSocket::recv(std::span<uint8_t> buf) {
  // A truncated datagram fails here with WSAEMSGSIZE, which socket_error_kind reports as
  // Truncated.
  int n = ::recv(sock(handle_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n == SOCKET_ERROR) return fail(recv_error(::WSAGetLastError()));
  return static_cast<size_t>(n);
}

// One datagram per call: a second receive could block.
Result<size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  if (slots.empty()) return 0;
  RecvSlot& slot = slots[0];
  // The wait is recv's: the socket's time-out or blocking mode applies to this one call.
  int n = ::recv(sock(handle_), reinterpret_cast<char*>(slot.buffer.data()), static_cast<int>(slot.buffer.size()), 0);
  if (n == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    // Only truncation becomes a slot result: the datagram is consumed, the slot holds size 0 and
    // truncated, and the call answers 1.
    if (err != WSAEMSGSIZE) return fail(recv_error(err));
    slot.size = 0;
    slot.truncated = true;
    return 1;
  }
  slot.size = static_cast<size_t>(n);
  slot.truncated = false;
  return 1;
}

// A receive only when the system says a datagram is queued.
Result<size_t> UdpSocket::try_recv_batch(std::span<RecvSlot> slots) {
  u_long queued = 0;
  if (slots.empty()) return 0;
  // FIONREAD answers the bytes waiting; only a nonzero count leads on to the receive, so a
  // blocking socket does not wait here.
  if (::ioctlsocket(sock(handle_), FIONREAD, &queued) != 0) return fail_wsa();
  if (queued == 0) return 0;
  // Only the first slot is offered, so at most one datagram is taken.
  return recv_batch(slots.first(1));
}

Result<size_t> UdpSocket::recv_batch_after(std::span<RecvSlot> slots, std::chrono::microseconds) {
  // There is no sleep here: the delay is ignored and the queue read at once.
  return try_recv_batch(slots);
}

Result<size_t> UdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
  const size_t count = std::min(datagrams.size(), kMaxUdpBatch);
  for (size_t i = 0; i < count; ++i) {
    int n = ::send(sock(handle_), reinterpret_cast<const char*>(datagrams[i].data()),
                   static_cast<int>(datagrams[i].size()), 0);
    // A failure after the first datagram answers the count sent so far, and the caller resumes at
    // the one that failed; a failure of the first returns its error.
    if (n == SOCKET_ERROR) {
      if (i == 0) return fail_wsa();
      return i;
    }
  }
  return count;
}

Result<void> UdpSocket::set_recv_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds, 1500 ms as 1500; 0 waits for ever.
  DWORD ms = 0;
  if (timeout && timeout->count() > 0) ms = static_cast<DWORD>(timeout->count());
  if (::setsockopt(sock(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    return fail_wsa();
  return {};
}

Result<void> UdpSocket::set_nonblocking(bool on) {
  u_long mode = on ? 1 : 0;
  // FIONBIO with 1 sets non-blocking mode and with 0 clears it.
  if (::ioctlsocket(sock(handle_), FIONBIO, &mode) != 0) return fail_wsa();
  nonblocking_ = on;
  return {};
}

Result<void> UdpSocket::set_recv_buffer(size_t bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}
Result<void> UdpSocket::set_send_buffer(size_t bytes) {
  return set_int_option(handle_, SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}
Result<size_t> UdpSocket::recv_buffer() const { return get_int_option(handle_, SOL_SOCKET, SO_RCVBUF); }
Result<size_t> UdpSocket::send_buffer() const { return get_int_option(handle_, SOL_SOCKET, SO_SNDBUF); }

Result<void> UdpSocket::disable_connection_reset() {
  // FALSE stops later receives from failing with WSAECONNRESET after an ICMP port-unreachable
  // reply.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(sock(handle_), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) !=
      0)
    return fail_wsa();
  return {};
}

// IP_UNICAST_IF takes the index in network byte order.
Result<void> UdpSocket::set_unicast_interface(uint32_t index) {
  DWORD be = htonl(index);
  if (::setsockopt(sock(handle_), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&be), sizeof be) != 0)
    return fail_wsa();
  return {};
}

Result<uint32_t> UdpSocket::unicast_interface() const {
  DWORD be = 0;
  int len = sizeof be;
  if (::getsockopt(sock(handle_), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<char*>(&be), &len) != 0)
    return fail_wsa();
  // Converted back to host order; 0 when no interface was set.
  return ntohl(be);
}

}  // namespace tarnlink::platform
