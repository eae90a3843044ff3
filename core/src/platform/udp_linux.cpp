/*
 * Runs IPv4 UDP sockets on Linux over the descriptor in handle_, each method wrapping one system
 * call and repeating it when a signal cuts it short (EINTR). Receive failures pass through
 * recv_error, which uses the nonblocking_ flag kept by set_nonblocking to turn a blocking socket's
 * EAGAIN into a time-out, and socket_error_kind maps the resulting codes to kinds. The batch
 * receives share receive_batch, a recvmmsg wrapper, and differ only in flags and an optional sleep
 * first. send_batch groups datagrams into segmented messages for sendmmsg until a refusal clears
 * the segmentation_ flag shared by every thread sending on the socket.
 */
#include "platform/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace tarnlink::platform {

namespace {

// Builds an IPv4 socket address with port and address in network byte order; from_sockaddr below
// undoes both conversions.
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

// The value goes to the kernel as an int, the form the integer socket options take; a failure
// answers errno.
Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail_os(errno);
  return {};
}

Result<size_t> get_int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return fail_os(errno);
  return static_cast<size_t>(value);
}

// Limits of one segmented send: the kernel's segment count, and what one
// UDP datagram's length field can hold.
constexpr size_t kMaxSegments = 64;
// 65535 less 8 bytes of UDP header and 20 of a minimal IPv4 header leaves 65507 bytes of payload
// for one segmented send.
constexpr size_t kMaxSegmentedBytes = 0xFFFF - 8 - 20;

// Errors with which a kernel or device refuses segmented sends as such.
bool refuses_segmentation(int err) {
  return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT || err == ENOTSUP;
}

// message_size is the code socket_error_kind maps to Truncated.
Error truncated_error() { return Error::os(std::make_error_code(std::errc::message_size), "datagram truncated"); }

}  // namespace

SocketErrorKind socket_error_kind(const Error& e) {
  auto c = e.code();
  // An empty code is no failure of any known kind and answers Other.
  if (!c) return SocketErrorKind::Other;
  if (c == std::errc::timed_out) return SocketErrorKind::TimedOut;
  // EAGAIN and EWOULDBLOCK may share one value; both conditions are tested so either spelling is
  // caught.
  if (c == std::errc::resource_unavailable_try_again || c == std::errc::operation_would_block)
    return SocketErrorKind::WouldBlock;
  // ICMP errors for a connected socket arrive as refused or reset, and both become one kind.
  if (c == std::errc::connection_refused || c == std::errc::connection_reset) return SocketErrorKind::ConnectionReset;
  if (c == std::errc::message_size) return SocketErrorKind::Truncated;
  return SocketErrorKind::Other;
}

// Closes the descriptor this socket held before taking the other's; the source is left at -1 so
// its destructor closes nothing, and self-assignment changes nothing.
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    nonblocking_ = o.nonblocking_;
    segmentation_.store(o.segmentation_.load());
    o.handle_ = -1;
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<UdpSocket> UdpSocket::create_v4() {
  // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return fail_os(errno);
  return UdpSocket(fd);
}

Result<void> UdpSocket::bind(net::SocketAddrV4 local) {
  sockaddr_in sin = to_sockaddr(local);
  if (::bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail_os(errno);
  return {};
}

Result<void> UdpSocket::connect(net::SocketAddrV4 remote) {
  sockaddr_in sin = to_sockaddr(remote);
  if (::connect(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return fail_os(errno);
  return {};
}

Result<net::SocketAddrV4> UdpSocket::local_address() const {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sin), &len) != 0) return fail_os(errno);
  return from_sockaddr(sin);
}

// A blocking socket whose time-out passed reports EAGAIN on Linux; it is
// told apart from a would-block of a non-blocking socket here.
Error UdpSocket::recv_error(int err) const {
  // Only a blocking socket's EAGAIN is renamed; on a non-blocking one it stays would-block, which
  // is why set_nonblocking records nonblocking_.
  if ((err == EAGAIN || err == EWOULDBLOCK) && !nonblocking_)
    return Error::os(std::make_error_code(std::errc::timed_out), "receive timed out");
  return Error::os(err);
}

Result<size_t> UdpSocket::send(std::span<const uint8_t> data) {
  for (;;) {
    // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE; EINTR repeats the call and any other
    // error is returned.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail_os(errno);
  }
}

// MSG_TRUNC makes the kernel answer a datagram's real length, so one cut
// short by a small buffer is told apart.
Result<size_t> UdpSocket::recv(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), MSG_TRUNC);
    // A 1500-byte datagram read into a 1400-byte buffer answers 1500, so the call fails as
    // truncated though the first 1400 bytes sit in buf.
    if (n > static_cast<ssize_t>(buf.size())) return fail(truncated_error());
    if (n >= 0) return static_cast<size_t>(n);
    // A time-out and an empty non-blocking queue both go through recv_error so the two stay apart.
    if (errno != EINTR) return fail(recv_error(errno));
  }
}

Result<size_t> UdpSocket::send_to(std::span<const uint8_t> data, net::SocketAddrV4 to) {
  sockaddr_in sin = to_sockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail_os(errno);
  }
}

Result<Datagram> UdpSocket::recv_from(std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ssize_t n = ::recvfrom(static_cast<int>(handle_), buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sin), &len);
    // Truncation is found as in recv; the sender's address, filled in by the kernel, is turned
    // back into host order.
    if (n > static_cast<ssize_t>(buf.size())) return fail(truncated_error());
    if (n >= 0) return Datagram{static_cast<size_t>(n), from_sockaddr(sin)};
    if (errno != EINTR) return fail(recv_error(errno));
  }
}

namespace {

// recvmmsg into the slots with `flags`: the number filled, or -errno.
int receive_batch(int fd, std::span<RecvSlot> slots, int flags) {
  // At most kMaxUdpBatch slots are used; an empty span answers 0 without a system call.
  const size_t count = std::min(slots.size(), kMaxUdpBatch);
  if (count == 0) return 0;
  // Fixed arrays on the stack keep the call free of allocation; each message gets one iovec
  // pointing at its slot's buffer.
  mmsghdr msgs[kMaxUdpBatch];
  iovec iov[kMaxUdpBatch];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
    // Each header is zeroed so the unused name and control fields are null.
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // No time-out is passed, so waiting depends only on the flags and the socket's own receive
    // time-out.
    int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), flags, nullptr);
    if (n >= 0) {
      for (int i = 0; i < n; ++i) {
        // The kernel sets MSG_TRUNC in msg_flags for a datagram longer than its buffer; such a
        // slot answers size 0 and truncated while the call still succeeds. Slots past n are left
        // as they were.
        slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        slots[i].size = slots[i].truncated ? 0 : msgs[i].msg_len;
      }
      return n;
    }
    // The error comes back negated so the caller can test n < 0 and recover errno as -n.
    if (errno != EINTR) return -errno;
  }
}

}  // namespace

// The socket's time-out bounds the wait for the first datagram; after it
// MSG_WAITFORONE takes only what is queued.
Result<size_t> UdpSocket::recv_batch(std::span<RecvSlot> slots) {
  // MSG_WAITFORONE blocks only until the first datagram, so the errors are recv's: a time-out,
  // would-block or reset.
  const int n = receive_batch(static_cast<int>(handle_), slots, MSG_WAITFORONE);
  if (n < 0) return fail(recv_error(-n));
  return static_cast<size_t>(n);
}

Result<size_t> UdpSocket::recv_batch_after(std::span<RecvSlot> slots, std::chrono::microseconds delay) {
  // A delay of 250 microseconds becomes 250000 ns, giving a timespec of 0 seconds and 250000
  // nanoseconds; a zero or negative delay skips the sleep.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  if (ns > 0) {
    // The sleep is relative (flags 0) on the monotonic clock, so a change of wall-clock time does
    // not stretch it.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // Interrupted, the sleep is simply shorter.
    (void)::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  }
  return try_recv_batch(slots);
}

Result<size_t> UdpSocket::try_recv_batch(std::span<RecvSlot> slots) {
  // MSG_DONTWAIT makes this one call non-blocking whatever the socket's mode, so an empty queue
  // answers 0 rather than a failure.
  const int n = receive_batch(static_cast<int>(handle_), slots, MSG_DONTWAIT);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return 0;
  if (n < 0) return fail(recv_error(-n));
  return static_cast<size_t>(n);
}

// Each run of datagrams of one size, the last of the run possibly shorter,
// is one message whose UDP_SEGMENT control message makes the kernel cut it
// back into those datagrams after the routing and most of the stack; the
// runs go out together in one sendmmsg. A refusal of segmentation turns it
// off for the socket and sends the datagrams one message each.
Result<size_t> UdpSocket::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
  // Datagrams past kMaxUdpBatch are left to the caller, who resumes from the count answered.
  const size_t count = std::min(datagrams.size(), kMaxUdpBatch);
  if (count == 0) return 0;
  mmsghdr msgs[kMaxUdpBatch];
  iovec iov[kMaxUdpBatch];
  // One control buffer per message, with room for one UDP_SEGMENT header carrying a 16-bit segment
  // size, aligned for cmsghdr.
  alignas(cmsghdr) char control[kMaxUdpBatch][CMSG_SPACE(sizeof(uint16_t))];
  size_t first_of[kMaxUdpBatch + 1];  // the first datagram of each message
  // Read once, so every message in this call follows the same choice even if another thread clears
  // the flag meanwhile.
  const bool segment = segmentation_.load(std::memory_order_relaxed);
  size_t messages = 0;
  for (size_t i = 0; i < count;) {
    const size_t seg = datagrams[i].size();
    size_t end = i + 1, total = seg;
    // A zero-length datagram never starts a run and, by the check below, never joins one; with
    // segmentation off every datagram is its own message.
    if (segment && seg > 0) {
      // Sizes 1200, 1200, 1200, 500, 1200 give a first message of the first four (the 500 joins
      // and ends the run, 4100 bytes in all) and a second of the last alone; first_of becomes 0,
      // 4, 5.
      while (end < count && end - i < kMaxSegments) {
        const size_t next = datagrams[end].size();
        // A longer datagram, an empty one, or one that would take the total past 65507 bytes
        // starts a new message.
        if (next == 0 || next > seg || total + next > kMaxSegmentedBytes) break;
        total += next;
        ++end;
        if (next < seg) break;  // a shorter datagram ends its run
      }
    }
    // A message's iovecs are consecutive entries of iov, so msg_iov can point at the run's first
    // and msg_iovlen give its length.
    for (size_t k = i; k < end; ++k)
      iov[k] = {const_cast<uint8_t*>(datagrams[k].data()), datagrams[k].size()};
    mmsghdr& m = msgs[messages];
    m = {};
    m.msg_hdr.msg_iov = &iov[i];
    m.msg_hdr.msg_iovlen = end - i;
    // A message of one datagram carries no control data and goes out as an ordinary send.
    if (end - i > 1) {
      m.msg_hdr.msg_control = control[messages];
      m.msg_hdr.msg_controllen = sizeof control[messages];
      cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The segment size is the run's first datagram size; the kernel cuts the message at each
      // multiple of it, leaving the shorter tail last.
      const auto size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    first_of[messages++] = i;
    i = end;
  }
  // This closing entry makes first_of[n] the number of datagrams in the first n messages, also
  // when every message went.
  first_of[messages] = count;
  for (;;) {
    int n = ::sendmmsg(static_cast<int>(handle_), msgs, static_cast<unsigned>(messages), MSG_NOSIGNAL);
    // sendmmsg answers how many messages went out, turned here into datagrams: one message sent in
    // the example above answers 4.
    if (n > 0) return first_of[n];
    if (n < 0 && errno == EINTR) continue;
    // Only a failure of a segmented first message counts as a refusal; segmentation is then
    // cleared for the socket and the batch rebuilt as one message per datagram, so the retry does
    // not come here again.
    if (msgs[0].msg_hdr.msg_iovlen > 1 && refuses_segmentation(errno)) {
      segmentation_.store(false, std::memory_order_relaxed);
      return send_batch(datagrams);
    }
    return fail_os(errno);
  }
}

Result<void> UdpSocket::set_recv_timeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval tv{};
  // 1500 ms gives 1 second and 500000 microseconds; nullopt, zero or a negative count leave the
  // timeval zero, which the kernel reads as no time-out.
  if (timeout && timeout->count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail_os(errno);
  return {};
}

Result<void> UdpSocket::set_nonblocking(bool on) {
  int fd = static_cast<int>(handle_);
  // The current flags are read first so that only O_NONBLOCK changes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return fail_os(errno);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return fail_os(errno);
  // Recorded only once the change has succeeded, for recv_error to consult.
  nonblocking_ = on;
  return {};
}

Result<void> UdpSocket::set_recv_buffer(size_t bytes) {
  return set_int_option(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, static_cast<int>(bytes));
}
Result<void> UdpSocket::set_send_buffer(size_t bytes) {
  return set_int_option(static_cast<int>(handle_), SOL_SOCKET, SO_SNDBUF, static_cast<int>(bytes));
}
Result<size_t> UdpSocket::recv_buffer() const { return get_int_option(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF); }
Result<size_t> UdpSocket::send_buffer() const { return get_int_option(static_cast<int>(handle_), SOL_SOCKET, SO_SNDBUF); }

// Nothing to switch off on Linux; the call always succeeds.
Result<void> UdpSocket::disable_connection_reset() { return {}; }

Result<void> UdpSocket::set_unicast_interface(uint32_t index) {
  int fd = static_cast<int>(handle_);
  // IP_UNICAST_IF takes the index in network byte order.
  uint32_t be = htonl(index);
  if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) == 0) return {};
  // ENOPROTOOPT means this kernel does not know the option; any other error is returned as is.
  if (errno != ENOPROTOOPT) return fail_os(errno);
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return fail_os(errno);
  // The device name is passed by its length without the terminator; an unknown index fails first,
  // in if_indextoname, with its errno.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
    return fail_os(errno);
  return {};
}

Result<uint32_t> UdpSocket::unicast_interface() const {
  int fd = static_cast<int>(handle_);
  uint32_t be = 0;
  socklen_t len = sizeof be;
  // A failed or zero IP_UNICAST_IF read falls through to the device binding, so an interface set
  // by either route is found.
  if (::getsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, &len) == 0 && be != 0) return ntohl(be);
  int bound = 0;
  len = sizeof bound;
  // A socket bound to no device answers 0 here.
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len) != 0) return fail_os(errno);
  return static_cast<uint32_t>(bound);
}

}  // namespace tarnlink::platform
