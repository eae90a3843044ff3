#include "platform/udp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/iphelper.hpp"
#include "support/udp_loopback.hpp"

namespace tarnlink::platform {
namespace {

using testing::kLoopback;

// Wine's UDP sockets do not report ICMP port-unreachable replies as
// connection resets.
bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

using testing::bound_loopback;
using testing::bytes;

// Two loopback sockets connected to each other; the second's receives wait
// 5 s at most.
std::pair<UdpSocket, UdpSocket> connected_pair() {
  UdpSocket a = bound_loopback(), b = bound_loopback();
  auto a_addr = a.local_address(), b_addr = b.local_address();
  EXPECT_TRUE(a_addr && b_addr);
  if (a_addr && b_addr) {
    EXPECT_TRUE(a.connect(*b_addr));
    EXPECT_TRUE(b.connect(*a_addr));
  }
  EXPECT_TRUE(b.set_recv_timeout(std::chrono::milliseconds(5000)));
  return {std::move(a), std::move(b)};
}

TEST(UdpSocket, ExchangesDatagramsConnectedAndNot) {
  UdpSocket a = bound_loopback(), b = bound_loopback();
  auto a_addr = a.local_address(), b_addr = b.local_address();
  ASSERT_TRUE(a_addr && b_addr);
  EXPECT_NE(a_addr->port, 0);
  ASSERT_TRUE(a.set_recv_timeout(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(b.set_recv_timeout(std::chrono::milliseconds(5000)));
  uint8_t buf[64];

#ifndef _WIN32
  ASSERT_EQ(a.send_to(bytes("hello"), *b_addr).value_or(0), 5u);
  auto d = b.recv_from(buf);
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_EQ(d->size, 5u);
  EXPECT_EQ(d->from, *a_addr);
#endif

  ASSERT_TRUE(b.connect(*a_addr));
  ASSERT_EQ(b.send(bytes("back")).value_or(0), 4u);
  auto n = a.recv(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "back");
}

TEST(UdpSocket, ReceiveErrorKindsAreToldApart) {
  UdpSocket s = bound_loopback();
  uint8_t buf[16];

  ASSERT_TRUE(s.set_recv_timeout(std::chrono::milliseconds(20)));
  auto timed = s.recv(buf);
  ASSERT_FALSE(timed);
  EXPECT_EQ(socket_error_kind(timed.error()), SocketErrorKind::TimedOut) << timed.error().chain();

  ASSERT_TRUE(s.set_nonblocking(true));
  auto would = s.recv(buf);
  ASSERT_FALSE(would);
  EXPECT_EQ(socket_error_kind(would.error()), SocketErrorKind::WouldBlock) << would.error().chain();
  ASSERT_TRUE(s.set_nonblocking(false));

  // A port nobody listens on answers with ICMP port unreachable.
  if (running_under_wine()) GTEST_SKIP() << "wine reports no connection resets on UDP sockets";
  net::SocketAddrV4 closed;
  {
    UdpSocket gone = bound_loopback();
    closed = *gone.local_address();
  }
  ASSERT_TRUE(s.connect(closed));
  ASSERT_TRUE(s.set_recv_timeout(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(s.send(bytes("x")));
  auto reset = s.recv(buf);
  ASSERT_FALSE(reset);
  EXPECT_EQ(socket_error_kind(reset.error()), SocketErrorKind::ConnectionReset) << reset.error().chain();
  EXPECT_EQ(socket_error_kind(Error::msg("other")), SocketErrorKind::Other);
}

// A datagram longer than the buffer is reported as truncated, and the next
// one is read whole.
TEST(UdpSocket, TruncatedDatagramIsToldApart) {
  UdpSocket a = bound_loopback(), b = bound_loopback();
  auto b_addr = b.local_address();
  ASSERT_TRUE(b_addr);
  ASSERT_TRUE(a.connect(*b_addr));
  ASSERT_TRUE(b.set_recv_timeout(std::chrono::milliseconds(5000)));
  ASSERT_TRUE(a.send(bytes("a datagram longer than ten bytes")));
  ASSERT_TRUE(a.send(bytes("short")));
  uint8_t buf[10];
  auto r = b.recv(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(socket_error_kind(r.error()), SocketErrorKind::Truncated) << r.error().chain();
  auto next = b.recv(buf);
  ASSERT_TRUE(next) << next.error().chain();
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *next), "short");
}

// A batch whose runs of equal sizes go out segmented comes back as the
// same datagrams in order, a shorter one ending a run and an empty one
// kept; one longer than its slot marks only that slot truncated.
TEST(UdpSocket, BatchesKeepDatagramsWholeAndInOrder) {
  auto [a, b] = connected_pair();
  ASSERT_FALSE(::testing::Test::HasFailure());

  const std::vector<size_t> sizes{1200, 1200, 1200, 700, 1200, 1200, 0, 1, 3000, 1200, 1300};
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::span<const uint8_t>> views;
  for (size_t i = 0; i < sizes.size(); ++i) out.emplace_back(sizes[i], static_cast<uint8_t>(0xA0 + i));
  for (const auto& d : out) views.emplace_back(d);
  for (size_t sent = 0; sent < views.size();) {
    auto n = a.send_batch(std::span(views).subspan(sent));
    ASSERT_TRUE(n) << n.error().chain();
    ASSERT_GE(*n, 1u);
    sent += *n;
  }

  std::vector<std::array<uint8_t, 2048>> room(sizes.size());
  std::vector<RecvSlot> slots;
  for (auto& r : room) slots.push_back({r});
  for (size_t got = 0; got < sizes.size();) {
    auto n = b.recv_batch(std::span(slots).subspan(got));
    ASSERT_TRUE(n) << n.error().chain();
    ASSERT_GE(*n, 1u);
    got += *n;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(slots[i].truncated, sizes[i] > 2048);
    if (slots[i].truncated) continue;
    ASSERT_EQ(slots[i].size, sizes[i]);
    EXPECT_TRUE(std::ranges::equal(std::span(room[i]).first(sizes[i]), out[i]));
  }

  // Nothing queued: the trying receive answers 0 at once, the waiting one
  // times out; one queued datagram is taken by either.
  auto none = b.try_recv_batch(slots);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(b.set_recv_timeout(std::chrono::milliseconds(20)));
  auto idle = b.recv_batch(slots);
  ASSERT_FALSE(idle);
  EXPECT_EQ(socket_error_kind(idle.error()), SocketErrorKind::TimedOut) << idle.error().chain();
  ASSERT_TRUE(a.send(out[1]));
  ASSERT_TRUE(b.set_recv_timeout(std::chrono::milliseconds(5000)));
  std::optional<Result<size_t>> one;
  for (int i = 0; i < 100 && !(one && *one && **one > 0); ++i) {  // loopback delivery is not instant on every system
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    one = b.try_recv_batch(slots);
  }
  ASSERT_TRUE(one && *one) << (one ? one->error().chain() : "");
  EXPECT_EQ(**one, 1u);
  EXPECT_EQ(slots[0].size, sizes[1]);
}

// The delayed receive never waits on the socket: on an empty socket with a
// long time-out it answers 0 soon after its delay (the bound is generous;
// it is there to catch a wait for the time-out), and a datagram that
// arrives during the delay is taken. Windows does not sleep at all.
TEST(UdpSocket, DelayedReceiveTakesWhatCameDuringItsDelayAndNeverWaitsForTheTimeOut) {
  auto [a, b] = connected_pair();
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::array<std::array<uint8_t, 64>, 4> room{};
  std::array<RecvSlot, 4> slots{};
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buffer = room[i];

  const auto t0 = std::chrono::steady_clock::now();
  auto none = b.recv_batch_after(slots, std::chrono::microseconds(50));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_EQ(*none, 0u);
  EXPECT_LT(took, std::chrono::seconds(1)) << "the delayed receive waited on the socket";

#ifndef _WIN32
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)a.send(bytes("late"));
  });
  auto late = b.recv_batch_after(slots, std::chrono::microseconds(500'000));
  sender.join();
  ASSERT_TRUE(late) << late.error().chain();
  EXPECT_EQ(*late, 1u);
  EXPECT_EQ(slots[0].size, 4u);
#endif
}

// The transport socket's preparation: connection-reset reports off and
// pinned to the interface towards the peer.
TEST(UdpSocket, TransportOptionsApply) {
  UdpSocket b = bound_loopback();
  auto b_addr = b.local_address();
  ASSERT_TRUE(b_addr);
  // Bound to any address first, as the tunnel's socket is.
  auto a = UdpSocket::create_v4();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->bind({net::Ipv4Addr(0, 0, 0, 0), 0}));
  ASSERT_TRUE(a->disable_connection_reset());
  auto index = best_interface(kLoopback);
  ASSERT_TRUE(index) << index.error().chain();
  auto set = a->set_unicast_interface(*index);
  ASSERT_TRUE(set) << set.error().chain();
  auto pinned = a->unicast_interface();
  ASSERT_TRUE(pinned) << pinned.error().chain();
  EXPECT_EQ(*pinned, *index);
  // Where the datagram goes is the system's routing (wine moves a pinned
  // socket to the interface's own address); it is taken for sending.
  ASSERT_TRUE(a->connect(*b_addr));
  auto sent = a->send(bytes("through"));
  ASSERT_TRUE(sent) << sent.error().chain();
}

TEST(UdpSocket, BufferSizes) {
  UdpSocket s = bound_loopback();
  ASSERT_TRUE(s.set_recv_buffer(0x700000));
  ASSERT_TRUE(s.set_send_buffer(0x700000));
  ASSERT_TRUE(s.set_recv_buffer(16384));
  auto rcv = s.recv_buffer();
  ASSERT_TRUE(rcv);
  EXPECT_GE(*rcv, 16384u);
  auto snd = s.send_buffer();
  ASSERT_TRUE(snd);
  EXPECT_GT(*snd, 0u);
}

}  // namespace
}  // namespace tarnlink::platform
