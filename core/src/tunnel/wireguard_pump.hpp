// The userspace WireGuard pump: moves packets between the TUN device and one
// UDP socket connected to the server, runs the engine's timers and logs
// throughput figures every 5 seconds.
//
// Three named threads share the engine session behind one mutex (the
// session lock), the socket, an atomic running flag and the counters:
//   "tlnk-tun2udp"  TUN device -> encapsulate -> socket; takes the packets
//                   queued on the device (a super-packet's segments) up to
//                   a batch, holds the lock only around each encapsulate,
//                   and sends the batch in one go; woken out of its TUN
//                   read by the interrupt event when the pump stops;
//   "tlnk-udp2tun"  socket -> decapsulate -> TUN device; takes the
//                   datagrams queued on the socket in one receive, holds
//                   the lock once for each receive's decapsulations and
//                   every send they produce (flush calls included), takes
//                   what came meanwhile (held a little for the rest of a
//                   TCP train while datagrams come close together, as
//                   device::TrainHold says), never holds it while writing
//                   the batch to the TUN device;
//   "tlnk-timers"   every 250 ms, under the lock: the report (every 5 s),
//                   the engine timers and what they send.
// The only other lock is the first-failure slot's (device/packet_pump.hpp),
// taken to record a failure and never while the session lock is held. Each
// thread allocates its 1700-byte buffers (a batch's worth) once.
// A thread that ends while the pump runs (a fatal TUN or socket error, an
// exception) records the pump's failure and stops the others.
// The threads, the flag and the event are the shared pump scaffolding of
// device/packet_pump.hpp; this file brings the WireGuard steps.
//
// One bad packet never ends a direction. Decrypted packets whose source
// address lies outside the peer's AllowedIPs are dropped and counted in
// `decap_errors`, as are datagrams that fail to decapsulate or do not fit the
// receive buffer; packets from the TUN device that the engine refuses (too
// large, a read cut short by the buffer included) are dropped and counted
// apart, in `encap_errors()`.
//
// Opening and starting return `Result<T>`; once running, nothing is returned:
// a thread that ends while the pump runs records the pump's failure, which
// `pump_failure` reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "device/device.hpp"
#include "device/packet_pump.hpp"
#include "tunnel/runtime.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::platform {
class UdpSocket;
}  // namespace tarnlink::platform

namespace tarnlink::wg {
class Session;
}  // namespace tarnlink::wg

namespace tarnlink::tunnel {

// Lock-free statistics of one pump. The ten sums and the count of packets
// the engine refused only grow; the three maxima are reset to 0 by each
// report.
//
// Written by the TUN-to-UDP thread.
struct WgSealCounters {
  std::atomic<uint64_t> tun_read_packets{0};
  std::atomic<uint64_t> tun_read_us{0};  // waits and failed reads included
  std::atomic<uint64_t> udp_send_us{0};
  std::atomic<uint64_t> encap_us{0};
  std::atomic<uint64_t> max_tun_read{0};
  std::atomic<uint64_t> encap_errors{0};  // packets the engine refused to seal
};

// Written by the UDP-to-TUN thread.
struct WgReceiveCounters {
  std::atomic<uint64_t> udp_recv_packets{0};
  std::atomic<uint64_t> udp_recv_us{0};  // waits and time-outs included
  std::atomic<uint64_t> tun_write_packets{0};
  std::atomic<uint64_t> tun_write_us{0};
  std::atomic<uint64_t> decap_errors{0};  // also: oversized datagrams, sources outside AllowedIPs
  std::atomic<uint64_t> decap_us{0};      // first decapsulate of each datagram only
  std::atomic<uint64_t> max_udp_recv{0};
  std::atomic<uint64_t> max_tun_write{0};
};

struct WgPumpCounters : device::PumpCounters<WgSealCounters, WgReceiveCounters> {};

// The ten summed counters and the engine's byte totals at one instant.
struct WgPumpTotals {
  uint64_t tun_read_packets = 0;
  uint64_t tun_read_us = 0;
  uint64_t udp_send_us = 0;
  uint64_t udp_recv_packets = 0;
  uint64_t udp_recv_us = 0;
  uint64_t tun_write_packets = 0;
  uint64_t tun_write_us = 0;
  uint64_t decap_errors = 0;
  uint64_t encap_us = 0;
  uint64_t decap_us = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
};

struct WgPumpMaxima {
  uint64_t tun_read = 0;
  uint64_t udp_recv = 0;
  uint64_t tun_write = 0;
};

// The 5-second report line ("pump: tx ... handshake {} ago") for the change
// from `before` to `now` over `elapsed`. Differences are floored at 0.
std::string format_pump_report(const WgPumpTotals& now, const WgPumpTotals& before, const WgPumpMaxima& maxima,
                               std::chrono::nanoseconds elapsed,
                               std::optional<std::chrono::nanoseconds> last_handshake);

// The peer's AllowedIPs as a source filter for decrypted packets. Built once
// from the IPv4-only configuration; an empty list allows every IPv4 source.
// IPv6 packets are never allowed. Checking allocates nothing.
class AllowedSources {
 public:
  explicit AllowedSources(const std::vector<net::IpNet>& allowed_ips);
  // Whether `packet` is an IPv4 packet whose source lies in one of the networks.
  bool allows(std::span<const uint8_t> packet) const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> networks_;  // (network, mask)
};

// The engine session behind the session lock.
using LockedWgSession = device::LockedSession<std::unique_ptr<wg::Session>>;

// The pump's transport: an IPv4 UDP socket bound, pinned to the physical
// interface and connected to the server. It is opened before the routes
// change, so that it keeps reaching the server outside the tunnel; nothing
// has been sent on it yet.
struct PumpSocket {
  net::SocketAddrV4 endpoint;
  std::shared_ptr<platform::UdpSocket> socket;
};

// A running pump, owned by the tunnel handle. Move-only. Destroying one that
// was not passed to `stop_pump` stops it.
class WgPump {
 public:
  WgPump(WgPump&&) noexcept = default;
  WgPump& operator=(WgPump&& o) noexcept;
  WgPump(const WgPump&) = delete;
  WgPump& operator=(const WgPump&) = delete;
  ~WgPump();

  const net::SocketAddrV4& endpoint() const { return endpoint_; }
  const WgPumpCounters& counters() const { return *counters_; }
  uint64_t encap_errors() const { return counters_->encap_errors.load(); }

 private:
  WgPump() = default;
  void stop();

  friend struct WgPumpStarter;
  friend void stop_pump(WgPump pump);
  friend TunnelStats pump_stats(const WgPump& pump);
  friend std::optional<std::string> pump_failure(const WgPump& pump);

  device::PumpThreads threads_;  // tun2udp, udp2tun, timers
  net::SocketAddrV4 endpoint_;
  std::shared_ptr<LockedWgSession> session_;
  std::shared_ptr<WgPumpCounters> counters_;
};

// Opens the transport socket to `endpoint` (IPv4 only): buffers, bind,
// pinning to the physical interface, connect and receive time-out. Sends
// nothing.
Result<PumpSocket> open_pump_socket(net::SocketAddr endpoint);

// Creates the engine session from the IPv4-only configuration, sends the
// first handshake initiation on the socket and starts the three threads.
// Takes the device and the socket over. Either all three threads run or
// none does and an error is returned.
Result<WgPump> start_pump(const wgconf::WgConfig& config, device::TunDevicePtr device, PumpSocket socket);

// Clears the running flag, wakes the TUN reader, joins the threads and logs
// "pump: stopped". Never fails; returns within about 750 ms.
void stop_pump(WgPump pump);

// The engine's byte totals and handshake age, read under the session lock.
TunnelStats pump_stats(const WgPump& pump);

// The first failure of a running pump: a fatal TUN or socket error, or a
// thread that ended while the pump ran (by an exception too). It stops the
// pump's threads, so nothing is carried any more until the tunnel is
// stopped. Nothing while the pump runs well, and once it is stopped.
std::optional<std::string> pump_failure(const WgPump& pump);

namespace detail {
// The same with `hook` called before each thread starts.
Result<WgPump> start_pump_with(const wgconf::WgConfig& config, device::TunDevicePtr device, PumpSocket socket,
                               const device::PumpThreadHook& hook);
}  // namespace detail

}  // namespace tarnlink::tunnel
