#include "tunnel/wireguard_pump.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "log/log.hpp"
#include "platform/system.hpp"
#include "platform/tun.hpp"
#include "platform/udp.hpp"
#include "device/device_socket.hpp"
#include "device/packet_pump.hpp"
#include "crypto/memory.hpp"
#include "wgengine/engine.hpp"

namespace tarnlink::tunnel {

namespace {

using device::PacketBatch;
using device::PacketView;
using device::kPumpBatch;
using device::pump_thread;
using device::PumpBuffers;
using device::PumpPass;
using device::PumpState;
using device::PumpThread;
using device::PumpThreadHook;
using device::PumpThreads;
using device::PumpThreadShape;
using device::receive_slots;
using device::send_datagrams;
using device::TunWriteOutcome;
using device::write_packets;

}  // namespace

namespace {

using namespace std::chrono_literals;

constexpr auto kRecvTimeout = 500ms;
constexpr auto kTimerTick = 250ms;
constexpr auto kReportEvery = 5s;

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::tunnel::pump");
  return l;
}

// The pump's timings and reports read the process's monotonic clock.
Duration monotonic_now() { return SystemClock{}.monotonic(); }

uint64_t micros(Duration d) {
  auto ns = d.count();
  return ns > 0 ? static_cast<uint64_t>(ns) / 1000 : 0;
}

uint64_t micros_since(Duration start) { return micros(monotonic_now() - start); }

void add(std::atomic<uint64_t>& c, uint64_t v) { c.fetch_add(v, std::memory_order_relaxed); }

void raise_max(std::atomic<uint64_t>& c, uint64_t v) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  while (cur < v && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

std::string_view action_name(wg::Action a) {
  switch (a) {
    case wg::Action::Done: return "Done";
    case wg::Action::WriteToNetwork: return "WriteToNetwork";
    case wg::Action::WriteToTunnelV4: return "WriteToTunnelV4";
    case wg::Action::WriteToTunnelV6: return "WriteToTunnelV6";
  }
  return "Unknown";
}

// What the threads hold, each by shared ownership.
using SessionPtr = std::shared_ptr<LockedWgSession>;
using SocketPtr = std::shared_ptr<platform::UdpSocket>;
using CountersPtr = std::shared_ptr<WgPumpCounters>;
using AllowedPtr = std::shared_ptr<const AllowedSources>;


// Buffers of 1700 bytes: the datagrams the TUN reader seals into; the
// datagrams of the socket reader and the packets it opens them into; the
// timers' one.
constexpr PumpThreadShape kSealThread{.buffers = kPumpBatch, .buffer_bytes = wg::kMaxDatagram};
constexpr PumpThreadShape kReceiveThread{.buffers = 2 * kPumpBatch, .buffer_bytes = wg::kMaxDatagram};
constexpr PumpThreadShape kTimersThread{.buffers = 1, .buffer_bytes = wg::kMaxDatagram, .pause = kTimerTick};

void log_send_error(const Error& e) { lg().warn("pump: udp send error: {}", e); }

// "tlnk-tun2udp": waits for a packet from the TUN device, encapsulates it
// and those queued behind it (up to a batch, each under the session lock
// on its own: a packet lent by the device is gone at the next read), and
// sends the datagrams together.
struct TunToUdp {
  SessionPtr session;
  device::TunDevicePtr tun;
  SocketPtr socket;
  CountersPtr counters;

  // The TUN device, its reads timed. Each clock reading ends one step and
  // starts the next: a read before an encapsulation, an encapsulation
  // before the next read.
  struct TimedTun {
    platform::TunDevice& tun;
    Duration mark{};
    uint64_t read_us = 0;
    uint64_t encap_us = 0;

    auto receive(const platform::InterruptEvent& interrupt) {
      const auto t0 = monotonic_now();
      auto got = tun.receive(interrupt);
      mark = monotonic_now();
      read_us += micros(mark - t0);
      return got;
    }
    auto try_receive() {
      const auto t0 = monotonic_now();
      encap_us += micros(t0 - mark);
      auto more = tun.try_receive();
      mark = monotonic_now();
      read_us += micros(mark - t0);
      return more;
    }
  };

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    WgPumpCounters& c = *counters;
    PacketBatch<kPumpBatch> sealed;
    TimedTun timed{*tun};
    auto pass = device::seal_queued<kPumpBatch>(
        timed, state.interrupt(),
        [&](std::span<const uint8_t> packet) {
          seal(packet, buffers[sealed.size()], sealed, c);
          return true;
        },
        [&] {
          timed.encap_us += micros(monotonic_now() - timed.mark);
          flush(sealed, c);
        });
    add(c.tun_read_us, timed.read_us);
    add(c.encap_us, timed.encap_us);
    if (!pass) return read_failed(state, pass.error());
    return PumpPass::Again;
  }

  static PumpPass read_failed(PumpState& state, const Error& e) {
    if (state.running()) state.fail(fmt::format("tun read error: {}", e));
    return PumpPass::End;
  }

  void seal(std::span<const uint8_t> packet, std::span<uint8_t> dst, PacketBatch<kPumpBatch>& sealed, WgPumpCounters& c) {
    add(c.tun_read_packets, 1);
    raise_max(c.max_tun_read, packet.size());
    std::unique_lock lock(session->mutex);
    wg::Outcome r = session->engine->encapsulate(packet, dst);
    lock.unlock();
    if (!r) {
      // Refused (too big for the buffer, or no session): only this packet
      // is lost.
      add(c.encap_errors, 1);
      lg().warn("pump: encapsulate error: {}", r.error());
      return;
    }
    switch (r->action) {
      case wg::Action::WriteToNetwork:
        sealed.push(r->data);
        break;
      case wg::Action::Done:
        break;
      default:
        lg().debug("pump: unexpected encapsulate result: {}", action_name(r->action));
        break;
    }
  }

  void flush(PacketBatch<kPumpBatch>& sealed, WgPumpCounters& c) {
    if (sealed.empty()) return;
    const auto t0 = monotonic_now();
    send_datagrams(*socket, sealed.view(), log_send_error);
    add(c.udp_send_us, micros_since(t0));
  }
};

// "tlnk-udp2tun": the datagrams queued on the socket, up to a batch, the
// datagrams of each receive decapsulated under one hold of the session
// lock, together with every send they cause (handshake responses, packets
// held back until the handshake completed), and what came meanwhile taken
// the same way (device::TrainHold); then the decrypted packets whose
// source lies in the peer's AllowedIPs are written to the TUN device
// together.
struct UdpToTun {
  SessionPtr session;
  device::TunDevicePtr tun;
  SocketPtr socket;
  CountersPtr counters;
  AllowedPtr allowed;
  device::TrainHold hold;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    WgPumpCounters& c = *counters;
    auto slots = receive_slots<kPumpBatch>(buffers);
    auto t0 = monotonic_now();
    auto got = socket->recv_batch(slots);
    add(c.udp_recv_us, micros_since(t0));
    if (!got) {
      const Error& e = got.error();
      switch (device::classify_receive_failure(e)) {
        case device::ReceiveFailure::Quiet:
          return PumpPass::Again;
        case device::ReceiveFailure::Unreachable:
          lg().debug("pump: udp connreset ignored");
          return PumpPass::Again;
        case device::ReceiveFailure::Oversized:
          // A datagram larger than the buffer: lost, but the socket is fine.
          add(c.decap_errors, 1);
          lg().debug("pump: oversized datagram dropped");
          return PumpPass::Again;
        case device::ReceiveFailure::Fatal:
          break;
      }
      if (state.running()) state.fail(fmt::format("udp read error: {}", e));
      return PumpPass::End;
    }

    // What arrives while the batch is decapsulated joins it before the
    // write, up to a batch, held a little for the rest of a TCP train
    // while datagrams come close together (device::TrainHold).
    PacketBatch<kPumpBatch> packets;
    uint64_t dropped = 0;
    hold.gather(
        std::span(slots), *got,
        [&](std::span<platform::RecvSlot> taken) {
          open(taken, buffers, packets, dropped, c);
          return true;
        },
        [&](std::span<platform::RecvSlot> rest, std::chrono::microseconds delay) {
          const auto t = monotonic_now();
          auto more = delay.count() > 0 ? socket->recv_batch_after(rest, delay) : socket->try_recv_batch(rest);
          add(c.udp_recv_us, micros_since(t));
          return more;
        },
        [&] { return !packets.empty() && device::more_of_stream_expected(packets.view().back()); });
    if (dropped > 0) add(c.decap_errors, dropped);
    write(packets.view(), c);
    return PumpPass::Again;
  }

  // Decapsulates the datagrams of `slots` under one hold of the session
  // lock, with every send they cause, into the packet buffers after those
  // already opened; the packets from allowed sources join `packets`.
  void open(std::span<platform::RecvSlot> slots, PumpBuffers& buffers, PacketBatch<kPumpBatch>& packets,
            uint64_t& dropped, WgPumpCounters& c) {
    std::unique_lock lock(session->mutex);
    const auto t0 = monotonic_now();
    for (const platform::RecvSlot& slot : slots) {
      if (slot.truncated) {
        ++dropped;
        continue;
      }
      add(c.udp_recv_packets, 1);
      raise_max(c.max_udp_recv, slot.size);
      const std::span<uint8_t> dst = buffers[kPumpBatch + packets.size()];
      wg::Outcome r = session->engine->decapsulate(slot.buffer.first(slot.size), dst);
      while (r && r->action == wg::Action::WriteToNetwork) {
        auto sent = socket->send(r->data);
        if (!sent) log_send_error(sent.error());
        r = session->engine->decapsulate({}, dst);
      }
      if (!r) {
        ++dropped;
        lg().debug("pump: decapsulate error: {}", r.error());
      } else if (r->action == wg::Action::WriteToTunnelV4 || r->action == wg::Action::WriteToTunnelV6) {
        if (allowed->allows(r->data)) {
          packets.push(r->data);
        } else {
          ++dropped;
          lg().debug("pump: dropping a packet whose source is outside the allowed ips");
        }
      }
    }
    add(c.decap_us, micros_since(t0));
  }

  void write(std::span<const PacketView> packets, WgPumpCounters& c) {
    if (packets.empty()) return;
    add(c.tun_write_packets, packets.size());
    for (const auto& p : packets) raise_max(c.max_tun_write, p.size());
    const auto t0 = monotonic_now();
    const TunWriteOutcome out = write_packets(*tun, packets);
    add(c.tun_write_us, micros_since(t0));
    for (size_t i = 0; i < out.failed && out.error; ++i) lg().warn("pump: tun write error: {}", *out.error);
  }
};

WgPumpTotals read_totals(const WgPumpCounters& c, const wg::Stats& stats) {
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  WgPumpTotals t;
  t.tun_read_packets = get(c.tun_read_packets);
  t.tun_read_us = get(c.tun_read_us);
  t.udp_send_us = get(c.udp_send_us);
  t.udp_recv_packets = get(c.udp_recv_packets);
  t.udp_recv_us = get(c.udp_recv_us);
  t.tun_write_packets = get(c.tun_write_packets);
  t.tun_write_us = get(c.tun_write_us);
  t.decap_errors = get(c.decap_errors);
  t.encap_us = get(c.encap_us);
  t.decap_us = get(c.decap_us);
  t.tx_bytes = stats.tx_bytes;
  t.rx_bytes = stats.rx_bytes;
  return t;
}

// "tlnk-timers", every 250 ms under the lock: the report when it is due,
// then the engine's timers and what they send.
struct Timers {
  SessionPtr session;
  SocketPtr socket;
  CountersPtr counters;
  Duration last_report = monotonic_now();
  WgPumpTotals before{};

  PumpPass operator()(const PumpState&, PumpBuffers& buffers) {
    const std::span<uint8_t> buf = buffers[0];
    WgPumpCounters& c = *counters;
    // The report is formatted under the lock and written after it, so a
    // slow log destination never holds up the data threads.
    std::string report;
    std::unique_lock lock(session->mutex);
    wg::Session& engine = *session->engine;

    if (monotonic_now() - last_report >= kReportEvery) {
      const wg::Stats stats = engine.stats();
      const auto now = monotonic_now();
      const WgPumpTotals totals = read_totals(c, stats);
      WgPumpMaxima maxima;
      maxima.tun_read = c.max_tun_read.exchange(0);
      maxima.udp_recv = c.max_udp_recv.exchange(0);
      maxima.tun_write = c.max_tun_write.exchange(0);
      if (lg().should_log(spdlog::level::info))
        report = format_pump_report(totals, before, maxima, now - last_report, stats.since_last_handshake);
      last_report = now;
      before = totals;
    }

    // What the step has to say is logged after the lock, like the report.
    bool expired = false;
    std::optional<Error> timer_error, send_error;
    wg::Outcome r = engine.update_timers(buf);
    const wg::EngineError* failure = r ? nullptr : r.error().as<wg::EngineError>();
    if (failure && *failure == wg::EngineError::ConnectionExpired) {
      expired = true;
      wg::Outcome init = engine.format_handshake_initiation(buf, true);
      if (init && init->action == wg::Action::WriteToNetwork) (void)socket->send(init->data);
    } else if (!r) {
      timer_error = std::move(r.error());
    } else if (r->action == wg::Action::WriteToNetwork) {
      if (auto sent = socket->send(r->data); !sent) send_error = std::move(sent.error());
    }
    lock.unlock();
    if (!report.empty()) lg().info("{}", report);
    if (expired) lg().info("pump: session expired, re-initiating handshake");
    if (timer_error) lg().debug("pump: timer error: {}", *timer_error);
    if (send_error) lg().warn("pump: udp send error (timer): {}", *send_error);
    return PumpPass::Again;
  }
};

// What kind of build this is, as the start line tells it.
#ifdef NDEBUG
constexpr std::string_view kBuildKind = "release";
#else
constexpr std::string_view kBuildKind = "debug";
#endif

std::string executable_text() {
  auto path = platform::executable_path();
  if (!path) return fmt::format("unknown executable ({})", path.error());
  return path->string();
}

}  // namespace

std::string format_pump_report(const WgPumpTotals& now, const WgPumpTotals& before, const WgPumpMaxima& maxima,
                               std::chrono::nanoseconds elapsed,
                               std::optional<std::chrono::nanoseconds> last_handshake) {
  const double t = std::chrono::duration<double>(elapsed).count();
  auto mbit = [t](uint64_t bytes) { return device::mbit_per_s(bytes, t); };
  auto d = [&](uint64_t WgPumpTotals::*field) { return device::counter_growth(now.*field, before.*field); };
  auto ms = [&](uint64_t WgPumpTotals::*field) { return d(field) / 1000; };
  const std::string handshake =
      last_handshake ? fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(*last_handshake).count())
                     : std::string("never");
  return fmt::format(
      "pump: tx {:.2f} Mbit/s (tun-read {} pkt/{}ms max {}B, udp-send {}ms), rx {:.2f} Mbit/s (udp-recv {} pkt/{}ms max "
      "{}B, tun-write {} pkt/{}ms max {}B), crypt {}/{}ms, decap errs {}, handshake {} ago",
      mbit(d(&WgPumpTotals::tx_bytes)), d(&WgPumpTotals::tun_read_packets), ms(&WgPumpTotals::tun_read_us),
      maxima.tun_read, ms(&WgPumpTotals::udp_send_us), mbit(d(&WgPumpTotals::rx_bytes)),
      d(&WgPumpTotals::udp_recv_packets), ms(&WgPumpTotals::udp_recv_us), maxima.udp_recv,
      d(&WgPumpTotals::tun_write_packets), ms(&WgPumpTotals::tun_write_us), maxima.tun_write,
      ms(&WgPumpTotals::encap_us), ms(&WgPumpTotals::decap_us), d(&WgPumpTotals::decap_errors), handshake);
}

AllowedSources::AllowedSources(const std::vector<net::IpNet>& allowed_ips) {
  for (const auto& n : allowed_ips) {
    if (!n.is_v4()) continue;
    networks_.emplace_back(n.v4().addr.to_u32() & n.v4().mask(), n.v4().mask());
  }
  if (networks_.empty()) networks_.emplace_back(0, 0);
}

bool AllowedSources::allows(std::span<const uint8_t> packet) const {
  // A whole 20-byte IPv4 header: version, then the source address at 12.
  ByteReader ip(packet);
  uint8_t version_ihl = 0;
  uint32_t src = 0;
  if (!ip.u8(version_ihl) || (version_ihl >> 4) != 4 || !ip.skip(11) || !ip.u32be(src) || !ip.skip(4)) return false;
  for (const auto& [network, mask] : networks_) {
    if ((src & mask) == network) return true;
  }
  return false;
}

WgPump& WgPump::operator=(WgPump&& o) noexcept {
  if (this != &o) {
    stop();
    threads_ = std::move(o.threads_);
    endpoint_ = o.endpoint_;
    session_ = std::move(o.session_);
    counters_ = std::move(o.counters_);
  }
  return *this;
}

WgPump::~WgPump() { stop(); }

void WgPump::stop() {
  const auto abnormal = threads_.stop();
  if (!abnormal) return;  // moved from, or already stopped
  for (size_t i = 0; i < *abnormal; ++i) lg().debug("pump: a pump thread ended abnormally");
  lg().info("pump: stopped");
  session_.reset();
}

void stop_pump(WgPump pump) { pump.stop(); }

std::optional<std::string> pump_failure(const WgPump& pump) { return pump.threads_.failure(); }

TunnelStats pump_stats(const WgPump& pump) {
  TunnelStats s;
  if (!pump.session_) return s;
  std::lock_guard lock(pump.session_->mutex);
  const wg::Stats st = pump.session_->engine->stats();
  s.tx_bytes = st.tx_bytes;
  s.rx_bytes = st.rx_bytes;
  s.last_handshake = st.since_last_handshake;
  return s;
}

struct WgPumpStarter {
  static Result<PumpSocket> open_socket(net::SocketAddr endpoint_any) {
    lg().info("pump: {} build running from {}", kBuildKind, executable_text());
    if (!endpoint_any.is_v4()) return fail("WireGuard transport requires an IPv4 endpoint");
    const net::SocketAddrV4 endpoint = endpoint_any.v4();

    auto socket = TL_TRY(device::open_transport_socket(endpoint, {.buffer_bytes = device::kTransportSocketBuffer,
                                                                  .recv_timeout = kRecvTimeout,
                                                                  .log = &lg(),
                                                                  .prefix = "pump",
                                                                  .report_buffers = true}));
    return PumpSocket{endpoint, std::move(socket)};
  }

  static Result<WgPump> start(const wgconf::WgConfig& config, device::TunDevicePtr device, PumpSocket transport,
                              const PumpThreadHook& hook) {
    if (!transport.socket) return fail("the pump has no socket");
    const net::SocketAddrV4 endpoint = transport.endpoint;
    std::shared_ptr<platform::UdpSocket> socket = std::move(transport.socket);

    wg::SessionConfig sc;
    std::copy(config.private_key.bytes().begin(), config.private_key.bytes().end(), sc.static_private.begin());
    sc.peer_public = config.public_key;
    if (config.preshared_key) {
      wg::Key psk;
      std::copy(config.preshared_key->bytes().begin(), config.preshared_key->bytes().end(), psk.begin());
      sc.preshared_key = psk;
      crypto::secure_wipe(psk);
    }
    if (config.persistent_keepalive && *config.persistent_keepalive != 0)
      sc.persistent_keepalive_seconds = config.persistent_keepalive;
    sc.session_index = 0;
    auto created = wg::Session::create(sc);
    crypto::secure_wipe(sc.static_private);
    if (sc.preshared_key) crypto::secure_wipe(*sc.preshared_key);
    if (!created) return failf("creating the WireGuard session: {}", created.error());
    std::unique_ptr<wg::Session> engine = std::move(*created);

    std::array<uint8_t, 256> first{};
    wg::Outcome init = engine->format_handshake_initiation(first, false);
    if (init && init->action == wg::Action::WriteToNetwork) {
      TL_TRY_CTX(socket->send(init->data), "sending handshake initiation");
      lg().info("pump: handshake initiation sent to {}", endpoint);
    }

    WgPump pump;
    pump.endpoint_ = endpoint;
    pump.session_ = std::make_shared<LockedWgSession>(std::move(engine));
    // The first failure is logged as its warning: "pump: tun read error:
    // {}", "pump: udp read error: {}", or a thread that ended.
    pump.threads_ = TL_TRY(PumpThreads::create([](const std::string& text) { lg().warn("pump: {}", text); }));
    pump.counters_ = std::make_shared<WgPumpCounters>();
    auto allowed = std::make_shared<const AllowedSources>(config.allowed_ips);

    std::vector<PumpThread> threads;
    threads.push_back(pump_thread("tlnk-tun2udp", kSealThread,
                                  TunToUdp{pump.session_, device, socket, pump.counters_}));
    threads.push_back(
        pump_thread("tlnk-udp2tun", kReceiveThread, UdpToTun{pump.session_, device, socket, pump.counters_, allowed, {}}));
    threads.push_back(pump_thread("tlnk-timers", kTimersThread, Timers{pump.session_, socket, pump.counters_}));
    TL_TRY(pump.threads_.start(std::move(threads), hook));
    return pump;
  }
};

Result<PumpSocket> open_pump_socket(net::SocketAddr endpoint) { return WgPumpStarter::open_socket(endpoint); }

Result<WgPump> start_pump(const wgconf::WgConfig& config, device::TunDevicePtr device, PumpSocket socket) {
  return WgPumpStarter::start(config, std::move(device), std::move(socket), {});
}

namespace detail {
Result<WgPump> start_pump_with(const wgconf::WgConfig& config, device::TunDevicePtr device, PumpSocket socket,
                               const device::PumpThreadHook& hook) {
  return WgPumpStarter::start(config, std::move(device), std::move(socket), hook);
}
}  // namespace detail

}  // namespace tarnlink::tunnel
