// A running OpenVPN tunnel: bring-up (remote, socket, the negotiation on the
// caller's thread, the network plan from the pushed settings, TUN device,
// network changes), the three pump threads that carry it, its statistics,
// and stop (exit notification, threads, network roll-back).
//
// The threads share the session behind one mutex, the socket and the TUN
// device, atomic counters, and the pump scaffolding's state
// (device/packet_pump.hpp): the running flag, the interrupt event that
// ends a blocked TUN read and the first-failure slot. A thread that holds
// the session's mutex may take the failure slot's mutex, never the other
// way round; sends and TUN writes happen outside the session's mutex. The
// data threads move what is queued in batches: the TUN reader seals the
// packets waiting on the device one by one, each under the mutex on its
// own, and sends the datagrams together; the socket reader takes the
// datagrams waiting on the socket in one receive.
//
// Bring-up returns `Result<T>` and undoes what it did on failure; once
// running, a thread's failure is recorded in the first-failure slot and read
// through `failure()` and `healthy()`; stop and the statistics cannot fail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "device/device.hpp"
#include "device/packet_pump.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig/plan.hpp"
#include "openvpn/config.hpp"
#include "openvpn/session.hpp"
#include "platform/tun.hpp"
#include "platform/udp.hpp"

namespace tarnlink::openvpn {

inline constexpr std::size_t kPumpBufferSize = 4352;

struct PumpCounters {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> rx_bytes{0};
  // Unix milliseconds of the last inbound packet or accepted control
  // datagram; 0 means never.
  std::atomic<std::uint64_t> last_rx_ms{0};
  std::atomic<std::uint64_t> unencryptable{0};
  std::atomic<std::uint64_t> tun_write_errors{0};
  // Datagrams longer than the receive buffer, dropped.
  std::atomic<std::uint64_t> oversized{0};
};

struct SharedSession {
  explicit SharedSession(Session s) : session(std::move(s)) {}
  std::mutex mutex;
  Session session;
};

struct OpenVpnStats {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::optional<std::chrono::nanoseconds> last_activity;
};

// What the three threads share beside the pump's state.
struct PumpShared {
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<platform::UdpSocket> socket;
  tunnel::TunDevicePtr device;
  std::shared_ptr<PumpCounters> counters;
};

class OpenVpnTunnel {
 public:
  OpenVpnTunnel() = default;
  OpenVpnTunnel(OpenVpnTunnel&&) noexcept = default;
  OpenVpnTunnel& operator=(OpenVpnTunnel&&) noexcept = default;
  // A tunnel dropped without `stop_openvpn_tunnel` stops itself.
  ~OpenVpnTunnel();

  std::optional<netconfig::Restorer> restorer;
  // tlnk-ovpn-tun2udp, tlnk-ovpn-udp2tun, tlnk-ovpn-timers, with the
  // running flag, the interrupt event and the failure slot.
  device::PumpThreads pump;
  std::string interface;
  net::SocketAddrV4 endpoint;
  PumpShared shared;

  // A copy of the recorded failure, if any: a failure of the session or of
  // the socket or device, or a thread that ended, by an exception too.
  std::optional<std::string> failure() const;
  // No failure recorded and the threads still running.
  bool healthy() const;
};

// The server's IPv4 UDP address: the profile's first UDP remote, resolved.
Result<net::SocketAddrV4> select_remote(const OpenVpnProfile& profile);

// Negotiates and starts the tunnel. `without_network_changes` leaves routes,
// DNS and the kill switch alone. The profile must have passed
// `check_required_options`.
Result<OpenVpnTunnel> start_openvpn_tunnel(OpenVpnProfile profile, bool without_network_changes);

// The network plan of an established session.
Result<netconfig::NetworkPlan> plan_from_pushed_settings(const OpenVpnProfile& profile, const Session& session,
                                                         net::SocketAddrV4 endpoint);

// Exit notification, threads stopped and joined, network rolled back.
void stop_openvpn_tunnel(OpenVpnTunnel tunnel);

OpenVpnStats openvpn_tunnel_stats(const OpenVpnTunnel& tunnel);

// The pump's pieces, for the bring-up and for tests.
void send_datagram(platform::UdpSocket& socket, Bytes datagram);
// Sends the datagrams in order, as few system calls as the socket allows;
// each that cannot go out is logged like a failed `send_datagram` and the
// rest still go.
void send_datagrams(platform::UdpSocket& socket, std::span<const Bytes> datagrams);
void record_session_failure(device::PumpState& state, const Error& error);
void record_pump_failure(device::PumpState& state, std::string message);
// The three threads in their start order: tlnk-ovpn-tun2udp,
// tlnk-ovpn-udp2tun, tlnk-ovpn-timers.
std::vector<device::PumpThread> pump_threads(const PumpShared& shared);

// The traffic report line of the timers thread, and its warning when data
// went out and nothing came back (empty otherwise).
struct TrafficReport {
  std::string line;
  std::string warning;
};
TrafficReport traffic_report(double interval_s, std::uint64_t tx_growth, std::uint64_t rx_growth, std::uint64_t dropped,
                             std::uint64_t dropped_compression, std::uint64_t replayed, std::uint64_t unencryptable,
                             std::uint64_t tun_write_errors);

namespace detail {
// `start_openvpn_tunnel` with `hook` called before each thread starts.
Result<OpenVpnTunnel> start_openvpn_tunnel_with(OpenVpnProfile profile, bool without_network_changes,
                                                const device::PumpThreadHook& hook);
}  // namespace detail

}  // namespace tarnlink::openvpn
