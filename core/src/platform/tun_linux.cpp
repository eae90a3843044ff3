#include "platform/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/tun_offload.hpp"

namespace tarnlink::platform {

namespace {

constexpr const char* kTunNode = "/dev/net/tun";
// The virtio-net header (the legacy layout of the virtio specification) in
// front of every packet read or written once the device has IFF_VNET_HDR;
// its fields are in the host's byte order. The kernel's own header for it
// does not compile as C++.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr size_t kVnetHeader = sizeof(VnetHeader);
static_assert(kVnetHeader == 10);
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoEcn = 0x80;
// What the device may hand over unfinished: TCP/IPv4 super-packets and
// packets with a partial checksum.
constexpr unsigned kOffloads = TUN_F_CSUM | TUN_F_TSO4;

// Closes a descriptor at the end of a scope unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// One packet in, gathered from `iov`; a full queue is waited out.
Result<void> write_all(int fd, const iovec* iov, size_t count) {
  for (;;) {
    ssize_t n = ::writev(fd, iov, static_cast<int>(count));
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    return fail_os(errno);
  }
}

Error interrupted_error() {
  return Error::os(std::make_error_code(std::errc::interrupted), "interrupted");
}

void set_sockaddr_v4(sockaddr& sa, net::Ipv4Addr a) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_u32());
  std::memcpy(&sa, &sin, sizeof sin);
}

// Address, netmask and MTU through the classic interface ioctls, then the
// link up.
Result<void> configure_interface(const char* name, const TunSettings& s) {
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail_os(errno);
  FdGuard guard{sock};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);

  set_sockaddr_v4(ifr.ifr_addr, s.address);
  if (::ioctl(sock, SIOCSIFADDR, &ifr) != 0) return fail(Error::os(errno).context("setting the address"));
  uint32_t mask = s.prefix_len == 0 ? 0 : ~uint32_t(0) << (32 - s.prefix_len);
  set_sockaddr_v4(ifr.ifr_netmask, net::Ipv4Addr::from_u32(mask));
  if (::ioctl(sock, SIOCSIFNETMASK, &ifr) != 0) return fail(Error::os(errno).context("setting the netmask"));

  ifr.ifr_mtu = s.mtu;
  if (::ioctl(sock, SIOCSIFMTU, &ifr) != 0) return fail(Error::os(errno).context("setting the MTU"));

  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return fail_os(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return fail(Error::os(errno).context("setting the link up"));
  return {};
}

}  // namespace

Result<std::filesystem::path> tun_runtime_path() { return std::filesystem::path(kTunNode); }

bool tun_runtime_present(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

InterruptEvent::~InterruptEvent() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<std::shared_ptr<InterruptEvent>> InterruptEvent::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail_os(errno);
  return std::shared_ptr<InterruptEvent>(new InterruptEvent(fd));
}

// The counter is never read back, so the event stays readable (signalled).
Result<void> InterruptEvent::signal() {
  signalled_.store(true, std::memory_order_release);
  uint64_t one = 1;
  if (::write(static_cast<int>(handle_), &one, sizeof one) != sizeof one && errno != EAGAIN) return fail_os(errno);
  return {};
}

struct TunDevice::State {
  int fd = -1;
  std::string name;
  // Reads and writes carry a virtio-net header, with the offloads on.
  bool vnet = false;
  // The receive buffer lent out by receive(), headroom in front.
  std::vector<uint8_t> rx = std::vector<uint8_t>(kTunHeadroom + kVnetHeader + kTunMaxPacket);
  // The super-packet being handed out a segment at a time.
  offload::TcpSegmenter segments;
  // The last read found nothing queued; the next wait polls before it
  // reads again.
  bool drained = false;
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // The next packet: a segment still due, else one read, finished; nullopt
  // when nothing is queued. A super-packet that cannot be cut, or another
  // offload kind than those asked for, is dropped.
  Result<std::optional<std::span<uint8_t>>> next_packet() {
    if (!segments.done()) return std::optional(segments.next());
    std::span<uint8_t> room = std::span(rx).subspan(kTunHeadroom);
    for (;;) {
      ssize_t got = ::read(fd, room.data(), room.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          drained = true;
          return std::optional<std::span<uint8_t>>();
        }
        return fail_os(errno);
      }
      if (!vnet) return std::optional(room.first(static_cast<size_t>(got)));
      if (static_cast<size_t>(got) < kVnetHeader) continue;
      VnetHeader h;
      std::memcpy(&h, room.data(), sizeof h);
      std::span<uint8_t> packet = room.subspan(kVnetHeader, static_cast<size_t>(got) - kVnetHeader);
      const unsigned gso = h.gso_type & ~unsigned{kGsoEcn};
      if (gso == kGsoTcpV4) {
        if (segments.start(packet, h.gso_size)) return std::optional(segments.next());
        continue;
      }
      if (gso != kGsoNone) continue;
      if ((h.flags & kNeedsChecksum) && !offload::complete_checksum(packet, h.csum_start, h.csum_offset)) continue;
      return std::optional(packet);
    }
  }
};

TunDevice::TunDevice(std::unique_ptr<State> state) : state_(std::move(state)) {}

TunDevice::~TunDevice() = default;

Result<std::unique_ptr<TunDevice>> TunDevice::create(const TunSettings& settings) {
  if (settings.name.empty() || settings.name.size() >= IFNAMSIZ) return failf("invalid interface name {}", settings.name);
  int fd = ::open(settings.runtime.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_os(errno);
  FdGuard guard{fd};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, settings.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) return fail_os(errno);
  std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  // With the offloads the sending stack hands over a TCP stream in
  // super-packets instead of one packet per segment; refused, the header
  // stays and only says "nothing to finish".
  (void)::ioctl(fd, TUNSETOFFLOAD, kOffloads);
  TL_TRY(configure_interface(name.c_str(), settings));
  auto state = std::make_unique<State>();
  state->vnet = true;
  state->fd = guard.release();
  state->name = std::move(name);
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(state)));
}

Result<std::string> TunDevice::interface_name() const { return state_->name; }

// The descriptor is non-blocking: a read comes first and the wait only
// when nothing is queued, so a busy device costs one system call per
// packet, or per super-packet. After a read that found nothing (the end of
// a batch that `try_receive` gathered) the wait comes first: the poll
// reports at once what arrived since. The event's flag is checked before
// every read, so a signalled event wins over a waiting packet.
Result<ReceivedPacket> TunDevice::wait_and_receive(const InterruptEvent* event) {
  int fd = state_->fd;
  for (;;) {
    if (event != nullptr && event->signalled()) return fail(interrupted_error());
    if (!state_->drained) {
      auto packet = TL_TRY(state_->next_packet());
      if (packet) return ReceivedPacket(this, *packet);
    }

    pollfd fds[2] = {{fd, POLLIN, 0}, {event != nullptr ? static_cast<int>(event->handle_) : -1, POLLIN, 0}};
    int r = ::poll(fds, event != nullptr ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (event != nullptr && fds[1].revents != 0) return fail(interrupted_error());
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail_os(EIO);
    // Readable (or hung up): the read at the top tells which.
    state_->drained = false;
  }
}

Result<ReceivedPacket> TunDevice::receive() { return wait_and_receive(nullptr); }

Result<ReceivedPacket> TunDevice::receive(const InterruptEvent& event) { return wait_and_receive(&event); }

Result<std::optional<ReceivedPacket>> TunDevice::try_receive() {
  auto packet = TL_TRY(state_->next_packet());
  if (!packet) return std::optional<ReceivedPacket>();
  return std::optional<ReceivedPacket>(ReceivedPacket(this, *packet));
}

void TunDevice::release_received(std::span<uint8_t>) {}

// Each sending thread has a buffer of its own, so senders never share one.
Result<SendPacket> TunDevice::allocate_send(size_t size) {
  if (size > kTunMaxPacket) return failf("tun: packet of {} bytes is too large", size);
  thread_local std::vector<uint8_t> buffer(kTunHeadroom + kTunMaxPacket);
  return SendPacket(this, std::span(buffer).subspan(kTunHeadroom, size));
}

// The virtio-net header, all zero (a whole packet, checksums done), goes
// into the slot's headroom.
Result<void> TunDevice::commit_send(std::span<uint8_t> packet) {
  uint8_t* from = packet.data();
  size_t size = packet.size();
  if (state_->vnet) {
    from -= kVnetHeader;
    size += kVnetHeader;
    std::memset(from, 0, kVnetHeader);
  }
  const iovec iov{from, size};
  return write_all(state_->fd, &iov, 1);
}

// Runs of segments of one TCP stream go in as one super-packet: the merged
// headers, then the payloads where they lie, gathered by one writev. The
// stack completes the TCP checksum over the whole; each segment's own was
// checked before it joined. Anything else goes in as it is.
Result<void> TunDevice::send_batch(std::span<const std::span<const uint8_t>> packets, std::span<bool> written) {
  std::optional<Error> last;
  for (size_t i = 0; i < packets.size();) {
    const size_t run = state_->vnet ? offload::coalescible_run(packets.subspan(i)) : 1;
    VnetHeader vnet{};
    uint8_t header[120];
    iovec iov[2 + offload::kMaxRun];
    size_t count = 0;
    iov[count++] = {&vnet, kVnetHeader};
    if (run == 1) {
      iov[count++] = {const_cast<uint8_t*>(packets[i].data()), packets[i].size()};
    } else {
      const auto members = packets.subspan(i, run);
      const size_t hl = offload::tcp_header_length(members[0]);
      vnet.flags = kNeedsChecksum;
      vnet.gso_type = kGsoTcpV4;
      vnet.hdr_len = static_cast<uint16_t>(hl);
      vnet.gso_size = static_cast<uint16_t>(offload::merge_headers(members, std::span(header, hl)));
      vnet.csum_start = 20;
      vnet.csum_offset = 16;
      iov[count++] = {header, hl};
      for (const auto& m : members) iov[count++] = {const_cast<uint8_t*>(m.data()) + hl, m.size() - hl};
    }
    // Without the header the device takes the packet alone.
    Result<void> r = state_->vnet ? write_all(state_->fd, iov, count) : write_all(state_->fd, iov + 1, count - 1);
    for (size_t k = i; k < i + run; ++k) written[k] = r.has_value();
    if (!r) last = std::move(r.error());
    i += run;
  }
  if (last) return fail(std::move(*last));
  return {};
}

void TunDevice::discard_send(std::span<uint8_t>) {}

bool is_permission_denied(const Error& e) {
  auto c = e.code();
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

bool is_interrupted(const Error& e) { return e.code() == std::errc::interrupted; }

}  // namespace tarnlink::platform
