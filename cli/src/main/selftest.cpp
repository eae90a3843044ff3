/*
 * Runs a loopback self-test of the TUN path and writes its results to a report file. It parses the
 * built-in configuration, opens a device from the plan made from it, and starts a detached
 * reflector thread. That thread turns each ICMP echo request or UDP datagram the OS routes into
 * the device back toward its sender. A UDP socket connected to an address inside the device's
 * subnet then measures 50 sequential round trips, runs a timed throughput burst and waits through
 * a manual window. The reflector shares its atomic counters through a shared_ptr, and they are
 * reported at the end. Each result line is printed as it is produced, and all of them are written
 * to the report.
 */
#include "main/selftest.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "ipc/ipc.hpp"
#include "main/cli_log.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"
#include "platform/tun_offload.hpp"
#include "platform/udp.hpp"
#include "tunnel/wireguard.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::cli {

namespace {

using namespace std::chrono_literals;

// Nothing is ever sent to the endpoint; the keys only have to be valid.
constexpr std::string_view kSelftestConfig =
    "[Interface]\n"
    "PrivateKey = sGfo2fVjKz0WjWcisQ8sPpQcLRKuMvEfudcVpGkPkKK=\n"
    "Address = 10.99.0.1/24\n"
    "MTU = 1420\n"
    "\n"
    "[Peer]\n"
    "PublicKey = u8EM7tRN6ckKxXv0xh/PoOzx7Gg3+wtC7CgwRzbVhVE=\n"
    "AllowedIPs = 0.0.0.0/0\n"
    "Endpoint = 127.0.0.1:51999\n";

constexpr net::SocketAddrV4 kTarget{net::Ipv4Addr(10, 99, 0, 2), 9};

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIpv4MinHeader = 20;

// Takes a monotonic timestamp and returns the milliseconds elapsed since it, as a fraction, for
// the round-trip figures.
double ms_since(Duration start) {
  return std::chrono::duration<double, std::milli>(SystemClock{}.monotonic() - start).count();
}

}  // namespace

// Prints the line first and then moves it into the list, so the report file holds exactly what was
// shown.
void report_line(std::vector<std::string>& lines, std::string line) {
  platform::write_stdout(line + "\n");
  lines.push_back(std::move(line));
}

bool reflect_packet(std::span<uint8_t> p) {
  ByteReader ip(p);
  uint8_t version_ihl = 0, protocol = 0;
  uint32_t src = 0, dst = 0;
  if (!ip.u8(version_ihl) || (version_ihl >> 4) != 4) return false;
  // Skips to the protocol byte at offset 9, then past the header checksum, so that src and dst are
  // read from offsets 12 and 16.
  if (!ip.skip(8) || !ip.u8(protocol) || !ip.skip(2) || !ip.u32be(src) || !ip.u32be(dst)) return false;
  // The header's own length: no shorter than the fixed header, and followed
  // by at least the 8 bytes of an ICMP or UDP header.
  const size_t h = size_t(version_ihl & 0x0F) * 4;
  // A second reader starts again at byte 0. With IHL 5, for example, h is 20 and the packet must
  // be at least 28 bytes long.
  ByteReader l4_in(p);
  if (h < kIpv4MinHeader || !l4_in.skip(h) || l4_in.remaining() < 8) return false;
  const auto l4 = p.subspan(h);
  switch (protocol) {
    case kIcmp: {
      uint8_t type = 0, code = 0;
      if (!l4_in.u8(type) || !l4_in.u8(code) || type != kEchoRequest) return false;
      ByteWriter reply(l4);
      reply.u8(kEchoReply);
      reply.u8(code);
      reply.u16be(0);
      // The checksum covers the whole ICMP message from the header end to the packet end, and it
      // is summed after its own field was zeroed.
      const uint16_t sum = platform::offload::checksum_finish(platform::offload::checksum_add(0, l4));
      std::memcpy(l4.data() + 2, &sum, sizeof sum);
      break;
    }
    case kUdp: {
      uint16_t src_port = 0, dst_port = 0;
      if (!l4_in.u16be(src_port) || !l4_in.u16be(dst_port)) return false;
      ByteWriter ports(l4);
      ports.u16be(dst_port);
      ports.u16be(src_port);
      break;
    }
    default:
      return false;
  }
  // Swapping the two 32-bit addresses, like swapping the UDP ports, leaves a ones'-complement sum
  // unchanged. So the IP and UDP checksums stay valid without being recomputed.
  ByteWriter addresses(p.subspan(12, 8));
  addresses.u32be(dst);
  addresses.u32be(src);
  return true;
}

// Runs until a receive fails, which it logs before returning. The counters are relaxed atomics,
// read by the main thread only for the final report.
void reflect_loop(const device::TunDevicePtr& device, ReflectorCounters& counters) {
  std::array<uint8_t, 2048> buf{};
  for (;;) {
    auto received = device->receive();
    if (!received) {
      lg().warn("selftest: tun recv error: {}", received.error());
      return;
    }
    counters.from_stack.fetch_add(1, std::memory_order_relaxed);
    // Reflected in a copy: the device's slot goes back at once.
    size_t n = std::min(received->size(), buf.size());
    std::copy_n(received->data().begin(), n, buf.begin());
    received->release();
    auto packet = std::span(buf.data(), n);
    if (!reflect_packet(packet)) {
      counters.ignored.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (auto sent = device->send(packet); !sent) {
      lg().warn("selftest: tun send error: {}", sent.error());
      counters.send_errors.fetch_add(1, std::memory_order_relaxed);
    } else if (packet[9] == kIcmp) {
      counters.icmp.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters.udp.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

Result<void> run_selftest() { return run_selftest_with(SelftestTimings{}); }

Result<void> run_selftest_with(const SelftestTimings& timings) {
  auto config = TL_TRY(wgconf::parse_wg_config(kSelftestConfig));
  auto endpoint = TL_TRY(device::resolve_endpoint_v4(config.endpoint));
  auto plan = tunnel::plan_from_wireguard(config, endpoint);
  auto device = TL_TRY(device::open_tun_device({.addresses = plan.addresses, .mtu = plan.mtu, .peer = plan.peer}));

  // The reflector lives until the process ends; it holds its own share of
  // the device and the counters.
  auto counters = std::make_shared<ReflectorCounters>();
  // The lambda holds copies of both shared_ptrs, so the detached thread keeps the device and the
  // counters alive after this function returns.
  auto reflector = platform::Thread::start("", [device, counters] { reflect_loop(device, *counters); });
  if (!reflector) return fail(std::move(reflector.error()).context("starting the reflector thread"));
  reflector->detach();

  // Gives the OS time to bring up the device's address and route before the first datagram is
  // sent.
  platform::sleep_for(timings.settle);

  auto sock = TL_TRY(platform::UdpSocket::create_v4());
  TL_TRY_CTX(sock.bind(net::SocketAddrV4{}), "binding test socket");
  TL_TRY(sock.connect(kTarget));
  // Bounds each blocking receive, so that a missing reply counts as lost after the timeout instead
  // of hanging the test.
  TL_TRY(sock.set_recv_timeout(timings.recv_timeout));

  std::vector<std::string> lines;
  std::array<uint8_t, 2048> buf{};
  const std::array<uint8_t, 64> small{};
  report_line(lines, "== latency: 50 sequential 64B round trips ==");
  std::vector<double> rtts;
  int lost = 0;
  // Each pass sends 64 zero bytes and waits for one reply. A failed receive counts the round trip
  // as lost.
  for (int i = 0; i < 50; ++i) {
    auto start = SystemClock{}.monotonic();
    TL_TRY(sock.send(small));
    if (sock.recv(buf)) {
      rtts.push_back(ms_since(start));
    } else {
      ++lost;
    }
  }
  if (rtts.empty()) {
    report_line(lines, "latency: ALL 50 LOST \u2014 nothing came back through wintun");
  } else {
    double sum = 0;
    for (double r : rtts) sum += r;
    report_line(lines, fmt::format("latency: min {:.2f}ms avg {:.2f}ms max {:.2f}ms, lost {}/50",
                                   *std::min_element(rtts.begin(), rtts.end()), sum / double(rtts.size()),
                                   *std::max_element(rtts.begin(), rtts.end()), lost));
  }

  report_line(lines, "== throughput: 1300B bursts for 5s ==");
  // Lets drain return as soon as no echoed datagram is waiting.
  TL_TRY(sock.set_nonblocking(true));
  const std::array<uint8_t, 1300> payload{};
  uint64_t sent = 0, echoed = 0;
  auto drain = [&] {
    while (sock.recv(buf)) ++echoed;
  };
  auto start = SystemClock{}.monotonic();
  // Each pass queues 32 datagrams and then reads every reply already back. A send that fails, such
  // as when the socket is full, is simply not counted.
  while (SystemClock{}.monotonic() - start < std::chrono::seconds(timings.throughput_seconds)) {
    for (int i = 0; i < 32; ++i) {
      if (sock.send(payload)) ++sent;
    }
    drain();
  }
  // Lets echoes still in flight arrive before the final drain, so they are not counted as lost.
  platform::sleep_for(timings.grace);
  drain();
  double elapsed = std::chrono::duration<double>(SystemClock{}.monotonic() - start).count();
  // Converts packets to Mbit/s over the whole elapsed time. For example, 10000 packets in 5 s
  // gives 10000 × 1300 × 8 / 5 / 10^6 = 20.8.
  auto mbit = [&](uint64_t pkts) { return double(pkts) * 1300 * 8 / elapsed / 1'000'000; };
  // Clamps loss at 0 when more came back than were sent, and divides by 1 when nothing was sent.
  double loss = double(sent > echoed ? sent - echoed : 0) * 100 / double(sent == 0 ? 1 : sent);
  report_line(lines, fmt::format("throughput: sent {} pkts ({:.1f} Mbit/s), echoed {} pkts ({:.1f} Mbit/s), lost {:.1f}%",
                                 sent, mbit(sent), echoed, mbit(echoed), loss));

  report_line(lines, "== manual window: 30s \u2014 try `ping 10.99.0.2` / `ping -l 1300 10.99.0.2` ==");
  platform::sleep_for(timings.manual_window);
  report_line(lines, fmt::format("reflector: {} pkts from stack, {} icmp + {} udp reflected, {} ignored, {} send errors",
                                 counters->from_stack.load(), counters->icmp.load(), counters->udp.load(),
                                 counters->ignored.load(), counters->send_errors.load()));
  report_line(lines, "selftest done");

  auto path = TL_TRY(write_report(lines));
  platform::write_stdout(fmt::format("report written to {}\n", platform::path_to_utf8(path)));
  return {};
}

// The path is worked out first only so that a failed write can name it.
Result<std::filesystem::path> write_report(const std::vector<std::string>& lines) {
  constexpr std::string_view kReport = "selftest.txt";
  const auto path = TL_TRY(ipc::ipc_dir()) / platform::path_from_utf8(kReport);
  std::string report;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Puts a line feed between lines only, so the file has no trailing line feed.
    if (i) report += '\n';
    report += lines[i];
  }
  auto write = [&]() -> Result<void> {
    auto dir = TL_TRY(ipc::open_ipc_dir(platform::Folder::IfMissing::Create));
    return dir.write_file(kReport, report);
  };
  TL_TRY_CTX(write(), "writing {}", platform::path_to_utf8(path));
  return path;
}

}  // namespace tarnlink::cli
