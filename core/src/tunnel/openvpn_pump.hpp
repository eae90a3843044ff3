// The pump of a running OpenVPN tunnel (tunnel/openvpn.hpp holds its
// bring-up and stop): the threads "tlnk-ovpn-tun2udp", "tlnk-ovpn-udp2tun"
// and "tlnk-ovpn-timers" on the packet pump (device/packet_pump.hpp), and
// the running pump that owns them, `OpenVpnPump`, as `WgPump` owns the
// WireGuard pump's.
//
// The threads share the session behind one mutex, the socket, atomic
// counters and the pump scaffolding's state (device/packet_pump.hpp): the
// running flag, the interrupt event that ends a blocked TUN read and the
// first-failure slot; the data threads also share the TUN device. Each
// thread is handed only what it uses. A thread that holds
// the session's mutex may take the failure slot's mutex, never the other
// way round; sends and TUN writes happen outside the session's mutex. The
// data threads move what is queued in batches: the TUN reader seals the
// packets waiting on the device one by one, each under the mutex on its
// own, and sends the datagrams together; the socket reader takes the
// datagrams waiting on the socket in one receive, and while they come
// close together it waits a little for the rest of a TCP train before it
// writes (`device::TrainHold`).
//
// Starting returns `Result<T>`; once running, a thread's failure is
// recorded in the first-failure slot and read through `pump_failure`, and
// stopping cannot fail.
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

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "device/device.hpp"
#include "device/packet_pump.hpp"
#include "openvpn/session.hpp"
#include "platform/udp.hpp"
#include "tunnel/runtime.hpp"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tarnlink::tunnel {

// The logger of the whole runtime, bring-up and threads
// ("tarnlink_core::openvpn::pump").
spdlog::logger& openvpn_log();

inline constexpr std::size_t kPumpBufferSize = 4352;

// Written by tlnk-ovpn-tun2udp.
struct OpenVpnSealCounters {
  std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> unencryptable{0};
};

// Written by tlnk-ovpn-udp2tun.
struct OpenVpnReceiveCounters {
  std::atomic<std::uint64_t> rx_bytes{0};
  // Unix milliseconds of the last inbound packet or accepted control
  // datagram; 0 means never.
  std::atomic<std::uint64_t> last_rx_ms{0};
  std::atomic<std::uint64_t> tun_write_errors{0};
  // Datagrams longer than the receive buffer, dropped.
  std::atomic<std::uint64_t> oversized{0};
};

struct OpenVpnPumpCounters : device::PumpCounters<OpenVpnSealCounters, OpenVpnReceiveCounters> {};

using LockedOpenVpnSession = device::LockedSession<openvpn::Session>;

// The timers thread's tick, and the negotiation's.
inline constexpr std::chrono::milliseconds kTickInterval{200};

// What the pump holds beside its threads' state. Each thread is handed the
// part it uses: the TUN reader the session, the device, the socket and the
// counters; the socket reader those and the clock; the timers all but the
// device.
struct OpenVpnPumpShared {
  std::shared_ptr<LockedOpenVpnSession> session;
  std::shared_ptr<platform::UdpSocket> socket;
  device::TunDevicePtr device;
  std::shared_ptr<OpenVpnPumpCounters> counters;
  // The clock the session runs on; the threads and the statistics read it
  // too.
  std::shared_ptr<Clock> clock = SystemClock::shared();
};

// A running pump, owned by the tunnel (tunnel/openvpn.hpp). Move-only.
// Destroying one that was not passed to `stop_pump` stops it.
class OpenVpnPump {
 public:
  OpenVpnPump(OpenVpnPump&&) noexcept = default;
  OpenVpnPump& operator=(OpenVpnPump&& o) noexcept;
  OpenVpnPump(const OpenVpnPump&) = delete;
  OpenVpnPump& operator=(const OpenVpnPump&) = delete;
  ~OpenVpnPump();

  const OpenVpnPumpCounters& counters() const { return *shared_.counters; }
  // `read(session)` under the session's mutex.
  template <typename Read>
  auto read_session(Read&& read) const {
    std::lock_guard lock(shared_.session->mutex);
    return read(static_cast<const openvpn::Session&>(shared_.session->engine));
  }

 private:
  OpenVpnPump() = default;
  void stop();

  friend struct OpenVpnPumpStarter;
  friend void stop_pump(OpenVpnPump& pump);
  friend TunnelStats pump_stats(const OpenVpnPump& pump);
  friend std::optional<std::string> pump_failure(const OpenVpnPump& pump);

  device::PumpThreads threads_;  // tun2udp, udp2tun, timers
  OpenVpnPumpShared shared_;
};

// Starts the three threads on the negotiated session, its socket and the
// TUN device, all taken over; `clock` is the one the session runs on.
// Either all three threads run or none does and an error is returned.
Result<OpenVpnPump> start_pump(openvpn::Session session, std::shared_ptr<platform::UdpSocket> socket,
                               device::TunDevicePtr device, std::shared_ptr<Clock> clock);

// Sends the exit notification on the running session, then clears the
// running flag, wakes the TUN reader and joins the threads. The TUN device
// and the socket stay open until the pump is destroyed. Never fails.
void stop_pump(OpenVpnPump& pump);

// The statistics (tunnel/runtime.hpp says what each field counts).
TunnelStats pump_stats(const OpenVpnPump& pump);
TunnelStats pump_stats(const OpenVpnPumpShared& shared);

// The first failure of a running pump: a failure of the session, the socket
// or the TUN device, or a thread that ended (by an exception too). Nothing
// while the pump runs well, and once it is stopped.
std::optional<std::string> pump_failure(const OpenVpnPump& pump);

namespace detail {
// `start_pump` with `hook` called before each thread starts.
Result<OpenVpnPump> start_pump_with(openvpn::Session session, std::shared_ptr<platform::UdpSocket> socket,
                                    device::TunDevicePtr device, std::shared_ptr<Clock> clock,
                                    const device::PumpThreadHook& hook);
}  // namespace detail

// The pump's pieces, for the bring-up and for tests.
// Sends the datagrams in order, as few system calls as the socket allows;
// each that cannot go out is logged as a send error and the rest still go.
void send_datagrams(platform::UdpSocket& socket, std::span<const Bytes> datagrams);
// The first failure stays: a session's error with its whole chain, or a
// pump's message.
void record_session_failure(device::PumpState& state, const Error& error);
void record_pump_failure(device::PumpState& state, std::string message);
// The three threads in their start order: tlnk-ovpn-tun2udp,
// tlnk-ovpn-udp2tun, tlnk-ovpn-timers.
std::vector<device::PumpThread> pump_threads(const OpenVpnPumpShared& shared);

// The traffic report line of the timers thread, and its warning when data
// went out and nothing came back (empty otherwise).
struct TrafficReport {
  std::string line;
  std::string warning;
};
TrafficReport traffic_report(double interval_s, std::uint64_t tx_growth, std::uint64_t rx_growth, std::uint64_t dropped,
                             std::uint64_t dropped_compression, std::uint64_t replayed, std::uint64_t unencryptable,
                             std::uint64_t tun_write_errors);

// What the bring-up uses as well.
// Unix milliseconds of a wall-clock reading (0 before 1970).
std::uint64_t unix_ms(Duration wall);
// The datagrams in order, batched as `send_datagrams` sends them.
void send_all(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams);

}  // namespace tarnlink::tunnel
