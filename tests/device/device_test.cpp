/*
 * Tests TUN device creation and packet I/O inside private network namespaces, checking results
 * through `ip` output and real sockets. Pure helpers are checked first: the interface prefix
 * chosen from an address and an optional peer, and endpoint resolution with its full error chains.
 * Device tests open an adapter from a TunPlan and read it back. Forked children check how a
 * missing runtime and missing privileges are reported. Later tests read packets with receive_into,
 * which an InterruptEvent can end, and write packets back through a send slot, a single send, or
 * send_batch.
 */
#include "device/device.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/netns_support.hpp"
#include "tun_support.hpp"
#include "platform/tun_offload.hpp"
#include "platform/thread.hpp"
#include "platform/udp.hpp"

namespace tarnlink::device {
namespace {

using tarnlink::testing::sh;

// Dereferences the parse result without checking it, so only literals known to parse may be
// passed.
net::IpNet net_of(std::string_view s) { return *net::IpNet::parse(s); }

// Leaves mtu and peer unset unless they are given, and the peer must be an IPv4 literal that
// parses.
device::TunPlan plan_with(std::vector<std::string_view> addrs, std::optional<uint16_t> mtu = std::nullopt,
                          std::optional<std::string_view> peer = std::nullopt) {
  device::TunPlan p;
  for (auto a : addrs) p.addresses.push_back(net_of(a));
  p.mtu = mtu;
  if (peer) p.peer = *net::Ipv4Addr::parse(*peer);
  return p;
}

// Runs `body` in a forked child and answers its exit code (test code only).
template <typename F>
int in_child(F body) {
  // In the child, the body's return value becomes the exit code through _exit, which skips the
  // atexit handlers and stdio flushing inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that does not exit normally, for example one killed by a signal, maps to 100. That
  // keeps it apart from the 0 to 3 and 77 codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(TunPrefix, PeerRule) {
  struct Case {
    const char* entry;
    std::optional<const char*> peer;
    int expected;
  } cases[] = {
      {"10.99.0.1/24", std::nullopt, 24}, {"10.8.0.6/24", "10.8.0.5", 30}, {"10.8.0.6/24", "10.8.0.1", 29},
      {"10.8.0.6/32", "10.8.0.6", 30},    {"10.8.0.6/32", "10.8.0.200", 24}, {"10.8.1.6/16", "10.8.0.1", 16},
  };
  for (const auto& c : cases) {
    std::optional<net::Ipv4Addr> peer;
    if (c.peer) peer = *net::Ipv4Addr::parse(*c.peer);
    EXPECT_EQ(device::tun_prefix_len(*net::Ipv4Net::parse(c.entry), peer), c.expected) << c.entry;
  }
}

TEST(ResolveEndpoint, Cases) {
  struct Case {
    const char* text;
    const char* expected;  // the address, or the whole error chain
    bool ok;
  } cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820", true},
      {"localhost:443", "127.0.0.1:443", true},
      {"[::1]:51820", "no IPv4 address for endpoint [::1]:51820", false},
      {"fd00::1:51820", "no IPv4 address for endpoint fd00::1:51820", false},
      {"1.2.3.4", "resolving endpoint 1.2.3.4: invalid socket address: no port", false},
      {"1.2.3.4:65536", "resolving endpoint 1.2.3.4:65536: invalid socket address: bad port", false},
      {"", "resolving endpoint : invalid socket address: no port", false},
      {"host:+80", "resolving endpoint host:+80: invalid socket address: bad port", false},
  };
  // Errors are compared as whole chains, so every context layer must match, including the empty
  // text in `resolving endpoint :`. Bracketed and bare IPv6 texts both give the no-IPv4 message
  // rather than a parse error.
  for (const auto& c : cases) {
    auto r = device::resolve_endpoint_v4(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
      EXPECT_EQ(r->to_string(), c.expected);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().chain(), c.expected);
    }
  }
}

// Creates the adapter for each plan and reads back what the system shows.
TEST(TunDevice, AddressPrefixAndMtuAsTheSystemShowsThem) {
  TLK_ENTER_NETNS(ns, "tun");
  struct Case {
    device::TunPlan plan;
    const char* inet;
    const char* mtu;
  } cases[] = {
      {plan_with({"fd00::1/64", "10.99.0.1/24"}), "inet 10.99.0.1/24", "mtu 1420"},
      {plan_with({"10.66.0.2/32"}, 1380), "inet 10.66.0.2/32", "mtu 1380"},
      {plan_with({"10.8.0.6/24"}, 1500, "10.8.0.5"), "inet 10.8.0.6/30", "mtu 1500"},
      {plan_with({"10.8.1.6/16"}, std::nullopt, "10.8.0.1"), "inet 10.8.1.6/16", "mtu 1420"},
  };
  // All cases reuse the adapter name Tarnlink, which works only because each device is reset
  // before the next one opens. The IPv6 entry in the first plan is not shown by `ip -4`. A plan
  // without an MTU shows 1420, and the peer case shows /30 instead of the entry's /24.
  for (const auto& c : cases) {
    auto dev = device::open_tun_device(c.plan);
    ASSERT_TRUE(dev) << dev.error().chain();
    EXPECT_EQ((*dev)->interface_name().value_or(""), "Tarnlink");
    auto addr = sh("ip -o -4 addr show dev Tarnlink");
    EXPECT_NE(addr.out.find(c.inet), std::string::npos) << addr.out;
    // Searching for a second `inet ` after the first one checks that exactly one IPv4 address was
    // added.
    EXPECT_EQ(addr.out.find("inet ", addr.out.find("inet ") + 1), std::string::npos) << "one IPv4 address only";
    auto link = sh("ip -o link show dev Tarnlink");
    EXPECT_NE(link.out.find(c.mtu), std::string::npos) << link.out;
    EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
    // Releasing the device pointer must take the interface down with it; the next check asserts
    // that `ip link show` fails.
    dev->reset();
    EXPECT_NE(sh("ip link show dev Tarnlink").code, 0) << "the adapter goes with the device";
  }
}

TEST(TunDevice, PlanWithoutIpv4Address) {
  TLK_ENTER_NETNS(ns, "tun");
  auto dev = device::open_tun_device(plan_with({"fd00::1/64"}));
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().chain(), "the tunnel has no IPv4 interface address");
  // Failing for lack of an IPv4 address must leave no adapter behind.
  EXPECT_NE(sh("ip link show dev Tarnlink").code, 0);
}

// A plan without IPv4 address still gets the runtime error first.
TEST(TunDevice, MissingRuntimeIsReportedFirst) {
  TLK_ENTER_NETNS(ns, "tun");
  // The child gets a private mount namespace and covers /dev/net with an empty tmpfs, so the
  // device node is missing only for that child. Code 77 marks a set-up step the environment
  // refuses, and the test turns it into a skip.
  int code = in_child([] {
    if (::unshare(CLONE_NEWNS) != 0) return 77;
    // Making / recursively private keeps the tmpfs mount below from propagating back to the
    // parent's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (::mount("tmpfs", "/dev/net", "tmpfs", 0, nullptr) != 0) return 77;
    // This plan also has no IPv4 address, so getting the runtime message shows that the runtime
    // check runs before the address check.
    auto dev = device::open_tun_device(plan_with({"fd00::1/64"}));
    if (dev) return 1;
    return dev.error().chain() ==
                   "Wintun runtime is missing at /dev/net/tun — rebuild tarnlink-cli or copy the matching "
                   "wintun.dll beside it"
               ? 0
               : 2;
  });
  if (code == 77) GTEST_SKIP() << "cannot make a private mount namespace";
  EXPECT_EQ(code, 0);
}

TEST(TunDevice, PermissionDeniedIsToldApart) {
  TLK_ENTER_NETNS(ns, "tun");
  int code = in_child([] {
    // The group is dropped before the user, because once the user ID is dropped the process can no
    // longer change its group. Doing this in a child leaves the test process's privileges intact.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 77;
    auto dev = device::open_tun_device(plan_with({"10.99.0.1/24"}));
    if (dev) return 1;
    const std::string prefix =
        "permission denied creating TUN device — run with sudo (macOS/Linux) or as Administrator (Windows): ";
    // rfind at position 0 tests for a prefix, so the OS detail after the colon may vary. The error
    // must still classify as permission denied.
    if (dev.error().chain().rfind(prefix, 0) != 0) return 2;
    return platform::is_permission_denied(dev.error()) ? 0 : 3;
  });
  if (code == 77) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(code, 0);
}

TEST(TunDevice, InterruptWakesABlockedReceive) {
  TLK_ENTER_NETNS(ns, "tun");
  auto dev = device::open_tun_device(plan_with({"10.99.0.1/24"}));
  ASSERT_TRUE(dev) << dev.error().chain();
  auto event = platform::InterruptEvent::create();
  ASSERT_TRUE(event);
  std::shared_ptr<platform::InterruptEvent> ev = *event;

  // The reader holds its own references so that it can be left behind
  // (detached) if it never wakes, instead of hanging the test.
  auto done = std::make_shared<std::promise<Result<size_t>>>();
  auto result = done->get_future();
  // The lambda captures its own copies of the device and event pointers, so a detached reader
  // keeps both alive after the test returns.
  std::thread reader([done, device = *dev, ev] {
    uint8_t buf[2048];
    // Skip whatever the stack sends on its own until the interrupt.
    for (;;) {
      auto r = tarnlink::testing::receive_into(*device, buf, ev.get());
      if (!r) {
        done->set_value(std::move(r));
        return;
      }
    }
  });
  // If the signal arrives before the reader blocks, the receive still fails as interrupted,
  // because the event stays signalled, as checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it block
  ASSERT_TRUE(ev->signal());
  // The wait is bounded at 20 s. On timeout the thread is detached, because joining a reader that
  // never wakes would hang the run.
  bool woke = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woke) {
    reader.detach();
    FAIL() << "the blocked receive did not wake";
  }
  reader.join();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(platform::is_interrupted(r.error())) << r.error().chain();

  // Manual reset: the event stays signalled for later receives.
  uint8_t buf[64];
  // No reset is called, so the same event interrupts this receive at once.
  auto again = tarnlink::testing::receive_into(**dev, buf, ev.get());
  ASSERT_FALSE(again);
  EXPECT_TRUE(platform::is_interrupted(again.error()));
}

// A signalled event ends the interruptible receive even with packets
// queued on the device; the plain receive still reads them.
TEST(TunDevice, InterruptWinsOverWaitingPackets) {
  TLK_ENTER_NETNS(ns, "tun");
  auto dev = device::open_tun_device(plan_with({"10.99.0.1/24"}));
  ASSERT_TRUE(dev) << dev.error().chain();
  auto event = platform::InterruptEvent::create();
  ASSERT_TRUE(event);
  auto sock = platform::UdpSocket::create_v4();
  ASSERT_TRUE(sock);
  // Binding to the device's address and connecting to another host in its /24 routes the datagrams
  // into the TUN device.
  ASSERT_TRUE(sock->bind({net::Ipv4Addr(10, 99, 0, 1), 0}));
  ASSERT_TRUE(sock->connect({net::Ipv4Addr(10, 99, 0, 2), 9}));
  const uint8_t payload[] = {1, 2, 3, 4};
  // The route to the device is synchronous: once sent, they are queued.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sock->send(payload));

  // The signal is raised after three packets are queued. Both interruptible receives must still
  // fail, so the event wins over waiting packets.
  ASSERT_TRUE((*event)->signal());
  uint8_t buf[2048];
  for (int i = 0; i < 2; ++i) {
    auto r = tarnlink::testing::receive_into(**dev, buf, event->get());
    ASSERT_FALSE(r) << "read a packet of " << *r << " bytes after the interrupt";
    EXPECT_TRUE(platform::is_interrupted(r.error())) << r.error().chain();
  }
  // receive_into without an event returns a queued packet, showing the packets were there all
  // along.
  auto plain = tarnlink::testing::receive_into(**dev, buf);
  ASSERT_TRUE(plain) << plain.error().chain();
  EXPECT_GT(*plain, 0u);
}

// A datagram sent into the device's subnet is read from the device; the
// reflected packet written back reaches the sending socket.
TEST(TunDevice, PacketsToTheSubnetAreReadAndRepliesAreSent) {
  TLK_ENTER_NETNS(ns, "tun");
  auto dev = device::open_tun_device(plan_with({"10.99.0.1/24"}));
  ASSERT_TRUE(dev) << dev.error().chain();
  auto event = platform::InterruptEvent::create();
  ASSERT_TRUE(event);
  tarnlink::testing::Watchdog watchdog(*event);

  auto sock = platform::UdpSocket::create_v4();
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->bind({net::Ipv4Addr(10, 99, 0, 1), 0}));
  ASSERT_TRUE(sock->connect({net::Ipv4Addr(10, 99, 0, 2), 9}));
  ASSERT_TRUE(sock->set_recv_timeout(std::chrono::milliseconds(10000)));
  const std::string payload = "tarnlink tun test";
  ASSERT_TRUE(sock->send({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));

  uint8_t pkt[2048];
  size_t len = 0;
  for (;;) {
    auto r = tarnlink::testing::receive_into(**dev, pkt, event->get());
    ASSERT_TRUE(r) << "no datagram came through the device: " << r.error().chain();
    len = *r;
    // At least 28 bytes covers a 20-byte IPv4 header plus an 8-byte UDP header. Version 4 and
    // protocol 17 (UDP) identify the test's datagram.
    if (len >= 28 && (pkt[0] >> 4) == 4 && pkt[9] == 17) break;  // skip the stack's own IPv6 chatter
  }
  // IHL counts 32-bit words, so an IHL of 5 means a 20-byte header. The total must be that header,
  // the 8-byte UDP header and the 17-byte payload.
  size_t ihl = (pkt[0] & 0x0f) * 4u;
  ASSERT_EQ(len, ihl + 8 + payload.size());
  EXPECT_EQ(net::Ipv4Addr(pkt[16], pkt[17], pkt[18], pkt[19]), net::Ipv4Addr(10, 99, 0, 2));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pkt + ihl + 8), payload.size()), payload);

  // Swap addresses and ports (checksums stay valid) and write it back,
  // built in place in a send slot.
  for (int i = 0; i < 4; ++i) std::swap(pkt[12 + i], pkt[16 + i]);
  // The ports are the first four bytes after the IP header, so swapping bytes 0 with 2 and 1 with
  // 3 exchanges source and destination ports.
  std::swap(pkt[ihl], pkt[ihl + 2]);
  std::swap(pkt[ihl + 1], pkt[ihl + 3]);
  // The slot must be exactly len bytes; the packet goes to the device only when commit is called.
  auto slot = (*dev)->allocate_send(len);
  ASSERT_TRUE(slot) << slot.error().chain();
  ASSERT_EQ(slot->size(), len);
  std::copy_n(pkt, len, slot->data().begin());
  auto sent = slot->commit();
  ASSERT_TRUE(sent) << sent.error().chain();
  uint8_t back[2048];
  auto got = sock->recv(back);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), *got), payload);
}

// A TCP/IPv4 segment from 10.99.0.2:40000 to 10.99.0.1:`port`, checksums
// whole.
std::vector<uint8_t> tcp_segment(uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags,
                                 std::span<const uint8_t> payload, uint16_t id) {
  namespace ol = platform::offload;
  // Both headers are 20 bytes with no options, so the payload starts at byte 40.
  std::vector<uint8_t> p(40 + payload.size());
  auto put16 = [&](size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v >> 16));
    put16(at + 2, static_cast<uint16_t>(v));
  };
  // 0x45 means version 4 with a five-word header. 0x40 in byte 6 sets don't-fragment, TTL is 64,
  // and protocol 6 is TCP.
  p[0] = 0x45;
  put16(2, static_cast<uint16_t>(p.size()));
  put16(4, id);
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 99, 0, 2, 10, 99, 0, 1};
  std::copy_n(addrs, 8, &p[12]);
  put16(20, 40000);
  put16(22, port);
  put32(24, seq);
  put32(28, ack);
  // The data offset of 5 words goes in the high nibble, and the window is set to its 16-bit
  // maximum.
  p[32] = 5 << 4;
  p[33] = flags;
  put16(34, 65535);
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  // The header checksum is summed while its own field is still zero. memcpy then stores the sum's
  // bytes as they lie in memory, unlike the explicit big-endian writes of put16.
  uint16_t sum = ol::checksum_finish(ol::checksum_add(0, std::span(p).first(20)));
  std::memcpy(&p[10], &sum, 2);
  // The TCP checksum covers a pseudo-header (source, destination, a zero byte, protocol 6 and the
  // TCP length p.size() - 20), then the TCP header and payload.
  uint8_t pseudo[12] = {10, 99, 0, 2, 10, 99, 0, 1, 0, 6, 0, 0};
  pseudo[10] = static_cast<uint8_t>((p.size() - 20) >> 8);
  pseudo[11] = static_cast<uint8_t>(p.size() - 20);
  sum = ol::checksum_finish(ol::checksum_add(ol::checksum_add(0, pseudo), std::span(p).subspan(20)));
  std::memcpy(&p[36], &sum, 2);
  return p;
}

// A TCP stream written into the device as a batch of segments (which go in
// joined into one super-packet) reaches a local socket whole and in order:
// the stack took the joined packet and its completed checksum.
TEST(TunDevice, ABatchOfStreamSegmentsReachesALocalSocketWhole) {
  TLK_ENTER_NETNS(ns, "tun");
  auto dev = device::open_tun_device(plan_with({"10.99.0.1/24"}));
  ASSERT_TRUE(dev) << dev.error().chain();
  auto event = platform::InterruptEvent::create();
  ASSERT_TRUE(event);
  tarnlink::testing::Watchdog watchdog(*event);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x0A630001);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // The listener was bound with port 0, so the kernel picks the port; getsockname reads it back
  // for the segments.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const uint16_t port = ntohs(sin.sin_port);

  // The SYN (0x02) starts at sequence 1000. The listener's reply is recognised by flags 0x12 (SYN
  // and ACK), and its sequence number is read big-endian from bytes 24 to 27.
  ASSERT_TRUE((*dev)->send(tcp_segment(port, 1000, 0, 0x02, {}, 1)));
  uint32_t their_seq = 0;
  for (;;) {
    uint8_t pkt[2048];
    auto r = tarnlink::testing::receive_into(**dev, pkt, event->get());
    ASSERT_TRUE(r) << "no SYN-ACK: " << r.error().chain();
    if (*r >= 40 && pkt[0] == 0x45 && pkt[9] == 6 && pkt[33] == 0x12) {
      their_seq = (uint32_t{pkt[24]} << 24) | (uint32_t{pkt[25]} << 16) | (uint32_t{pkt[26]} << 8) | pkt[27];
      break;
    }
  }
  // The handshake uses one sequence number on each side, so this ACK sends 1001 and acknowledges
  // their_seq + 1.
  ASSERT_TRUE((*dev)->send(tcp_segment(port, 1001, their_seq + 1, 0x10, {}, 2)));

  // 4800 bytes split into four 1000-byte segments and one 800-byte segment. Only the last sets PSH
  // with ACK (0x18), and IP ids count up from 3. The byte pattern means a dropped, repeated or
  // reordered chunk would not compare equal.
  std::vector<uint8_t> stream(5 * 1000 - 200);
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 13 + i / 256);
  std::vector<std::vector<uint8_t>> segments;
  for (size_t at = 0; at < stream.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, stream.size() - at);
    segments.push_back(tcp_segment(port, static_cast<uint32_t>(1001 + at), their_seq + 1,
                                   at + n == stream.size() ? 0x18 : 0x10, std::span(stream).subspan(at, n),
                                   static_cast<uint16_t>(3 + at / 1000)));
  }
  std::vector<std::span<const uint8_t>> views(segments.begin(), segments.end());
  // Asserting that all five segments coalesce first makes a failure point at segment construction
  // rather than at the send.
  ASSERT_EQ(platform::offload::coalescible_run(views), segments.size());
  bool written[5] = {};
  // send_batch reports, through one flag per packet, which packets were written, and each one must
  // be set.
  auto sent = (*dev)->send_batch(views, written);
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_TRUE(std::ranges::all_of(written, [](bool w) { return w; }));

  // The listener becomes readable only once the kernel has completed the handshake. Reads then
  // loop until the whole stream has arrived, with each wait bounded at 10 s.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the handshake did not complete";
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::vector<uint8_t> got;
  while (got.size() < stream.size()) {
    pollfd q{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&q, 1, 10000), 1) << "only " << got.size() << " bytes arrived";
    uint8_t buf[8192];
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, stream);
  ::close(conn);
  ::close(listener);
}

}  // namespace
}  // namespace tarnlink::device
