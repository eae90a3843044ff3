// The pump threads of a running OpenVPN tunnel (tunnel/openvpn.hpp holds
// its bring-up and stop): "tlnk-ovpn-tun2udp", "tlnk-ovpn-udp2tun" and
// "tlnk-ovpn-timers" on the packet pump (device/packet_pump.hpp).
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
// datagrams waiting on the socket in one receive, and while they come
// close together it sleeps a few tens of microseconds for the rest of a
// TCP train before it writes, so that the receiving stack takes the train
// in one pass and acknowledges it once.
//
// Once running, a thread's failure is recorded in the first-failure slot;
// nothing here returns an error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

namespace spdlog {
class logger;
}  // namespace spdlog

namespace tarnlink::openvpn {

// The logger of the whole runtime, bring-up and threads
// ("tarnlink_core::openvpn::pump").
spdlog::logger& runtime_log();

inline constexpr std::size_t kPumpBufferSize = 4352;

// The counters each data thread writes lie on a cache line of their own,
// so that the two threads' updates do not pull one line back and forth.
struct PumpCounters {
  // Written by tlnk-ovpn-tun2udp.
  alignas(64) std::atomic<std::uint64_t> tx_bytes{0};
  std::atomic<std::uint64_t> unencryptable{0};
  // Written by tlnk-ovpn-udp2tun.
  alignas(64) std::atomic<std::uint64_t> rx_bytes{0};
  // Unix milliseconds of the last inbound packet or accepted control
  // datagram; 0 means never.
  std::atomic<std::uint64_t> last_rx_ms{0};
  std::atomic<std::uint64_t> tun_write_errors{0};
  // Datagrams longer than the receive buffer, dropped.
  std::atomic<std::uint64_t> oversized{0};
};

struct SharedSession {
  explicit SharedSession(Session s) : session(std::move(s)) {}
  device::SessionMutex mutex;
  Session session;
};

// The timers thread's tick, and the negotiation's.
inline constexpr std::chrono::milliseconds kTickInterval{200};

// What the three threads share beside the pump's state.
struct PumpShared {
  std::shared_ptr<SharedSession> session;
  std::shared_ptr<platform::UdpSocket> socket;
  device::TunDevicePtr device;
  std::shared_ptr<PumpCounters> counters;
  // The clock the session runs on; the threads and the statistics read it
  // too.
  std::shared_ptr<Clock> clock = SystemClock::shared();
};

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

// What the bring-up uses as well.
// Unix milliseconds of a wall-clock reading (0 before 1970).
std::uint64_t unix_ms(Duration wall);
// A data channel packet (P_DATA_V1 or V2), by its opcode.
bool is_data_opcode(Bytes d);
// A TCP segment after which more of its stream is on the way: IPv4, not a
// fragment, the flags ACK without PSH, FIN, SYN, RST or URG, and payload.
bool more_of_stream_expected(Bytes packet);
// Receive failures that only say an ICMP error came back.
bool is_unreachable(const Error& e);
// A receive that timed out or found nothing.
bool is_quiet(const Error& e);
// Each datagram by `send_datagram`.
void send_all(platform::UdpSocket& socket, const Datagrams& datagrams);

}  // namespace tarnlink::openvpn
