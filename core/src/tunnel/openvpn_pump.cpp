#include "tunnel/openvpn_pump.hpp"

#include <array>

#include "log/log.hpp"
#include "openvpn/packet.hpp"

namespace tarnlink::tunnel {

using openvpn::DataCounters;
using openvpn::Datagrams;
using openvpn::PacketSlice;
using openvpn::Session;

spdlog::logger& openvpn_log() {
  static spdlog::logger& l = log::logger("tarnlink_core::openvpn::pump");
  return l;
}

namespace {

using namespace std::chrono_literals;

spdlog::logger& lg() { return openvpn_log(); }

constexpr auto kReportInterval = 30s;

using device::PacketBatch;
using device::PumpBuffers;
using device::PumpPass;
using device::PumpState;

using device::kPumpBatch;

// Buffers of 4352 bytes: the datagrams the TUN reader seals into; the
// datagrams of the socket reader and the packets it opens them into; the
// timers' scratch.
constexpr device::PumpThreadShape kSealThread{.buffers = kPumpBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kReceiveThread{.buffers = 2 * kPumpBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kTimersThread{.buffers = 1, .buffer_bytes = kPumpBufferSize, .pause = kTickInterval};

// What the threads hold, each by shared ownership.
using SessionPtr = std::shared_ptr<LockedOpenVpnSession>;
using SocketPtr = std::shared_ptr<platform::UdpSocket>;
using CountersPtr = std::shared_ptr<OpenVpnPumpCounters>;
using ClockPtr = std::shared_ptr<Clock>;

// "tlnk-ovpn-tun2udp": waits for a packet from the TUN device, seals it and
// those queued behind it (up to a batch, each under the session's mutex on
// its own), and sends the datagrams together.
struct TunToUdp {
  SessionPtr session;
  device::TunDevicePtr tun;
  SocketPtr socket;
  CountersPtr counters;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    PacketBatch<kPumpBatch> sealed;
    bool session_failed = false;
    auto pass = device::seal_queued<kPumpBatch>(
        *tun, state.interrupt(),
        [&](Bytes packet) {
          session_failed = !seal(state, packet, buffers[sealed.size()], sealed);
          return !session_failed;
        },
        [&] {
          // The batch's bytes in one addition, before the send.
          std::uint64_t bytes = 0;
          for (const Bytes d : sealed.view()) bytes += d.size();
          if (bytes > 0) counters->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
          send_datagrams(*socket, sealed.view());
        });
    if (!pass) return read_failed(state, pass.error());
    return session_failed ? PumpPass::End : PumpPass::Again;
  }

  static PumpPass read_failed(PumpState& state, const Error& e) {
    if (state.running()) record_pump_failure(state, fmt::format("tun read failed: {}", e));
    return PumpPass::End;
  }

  // Seals one packet into `datagram`, adding it to `sealed`; false when the
  // session failed.
  bool seal(PumpState& state, Bytes packet, MutBytes datagram, PacketBatch<kPumpBatch>& sealed) {
    std::optional<std::size_t> n;
    {
      std::lock_guard lock(session->mutex);
      auto r = encrypt_outbound(session->engine, packet, datagram);
      if (!r) {
        record_session_failure(state, r.error());
        return false;
      }
      n = *r;
    }
    if (!n) {
      counters->unencryptable.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    sealed.push(Bytes(datagram.data(), *n));
    return true;
  }
};

// "tlnk-ovpn-udp2tun": the datagrams queued on the socket, up to a batch,
// gathered with the train hold (`device::TrainHold`); data is opened (each under
// the session's mutex on its own) and the packets written to the TUN
// device together, control traffic goes to the session.
struct UdpToTun {
  SessionPtr session;
  device::TunDevicePtr tun;
  SocketPtr socket;
  CountersPtr counters;
  ClockPtr clock;
  device::TrainHold hold;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    auto slots = device::receive_slots<kPumpBatch>(buffers);
    auto n = socket->recv_batch(slots);
    if (!n) {
      switch (device::classify_receive_failure(n.error())) {
        case device::ReceiveFailure::Quiet:
          return PumpPass::Again;
        case device::ReceiveFailure::Oversized:
          note_oversized();
          return PumpPass::Again;
        case device::ReceiveFailure::Unreachable:
          lg().debug("openvpn: udp unreachable ignored");
          return PumpPass::Again;
        case device::ReceiveFailure::Fatal:
          break;
      }
      if (state.running()) record_pump_failure(state, fmt::format("udp read failed: {}", n.error()));
      return PumpPass::End;
    }
    // What arrives while the batch is opened joins it before the write, up
    // to a batch of datagrams: the longer the batch, the fewer the writes,
    // and the fewer the acknowledgements the receiving stack sends back
    // through the tunnel.
    PacketBatch<kPumpBatch> packets;
    const bool went_on = hold.gather(
        std::span(slots), *n, [&](std::span<platform::RecvSlot> got) { return take(state, got, buffers, packets); },
        [&](std::span<platform::RecvSlot> rest, std::chrono::microseconds delay) {
          return delay.count() > 0 ? socket->recv_batch_after(rest, delay) : socket->try_recv_batch(rest);
        },
        [&] { return !packets.empty() && device::more_of_stream_expected(packets.view().back()); });
    if (!went_on) return PumpPass::End;
    // The time of the last packet opened, read once for the whole batch.
    if (!packets.empty()) counters->last_rx_ms.store(unix_ms(clock->wall()), std::memory_order_relaxed);
    write(packets.view());
    return PumpPass::Again;
  }

  // Opens the data datagrams of `slots` into the packet buffers after those
  // already opened and hands control datagrams to the session; false when
  // the session failed.
  bool take(PumpState& state, std::span<platform::RecvSlot> slots, PumpBuffers& buffers,
            PacketBatch<kPumpBatch>& packets) {
    for (auto& slot : slots) {
      if (slot.truncated) {
        note_oversized();
        continue;
      }
      if (slot.size == 0) continue;
      const Bytes d(slot.buffer.data(), slot.size);
      if (!openvpn::is_data_opcode(d)) {
        if (!control(state, d)) return false;
        continue;
      }
      const MutBytes packet = buffers[kPumpBatch + packets.size()];
      std::optional<PacketSlice> slice;
      {
        std::lock_guard lock(session->mutex);
        auto r = decrypt_inbound(session->engine, d, packet);
        if (!r) {
          record_session_failure(state, r.error());
          return false;
        }
        slice = *r;
      }
      if (!slice) continue;
      packets.push(Bytes(packet.data() + slice->offset, slice->length));
    }
    return true;
  }

  // Longer than any datagram of ours: not one; dropped.
  void note_oversized() {
    counters->oversized.fetch_add(1, std::memory_order_relaxed);
    lg().debug("openvpn: oversized datagram dropped");
  }

  void write(std::span<const Bytes> packets) {
    const device::TunWriteOutcome out = device::write_packets(*tun, packets);
    counters->tun_write_errors.fetch_add(out.failed, std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.failed && out.error; ++i) lg().warn("openvpn: tun write error: {}", *out.error);
    counters->rx_bytes.fetch_add(out.bytes, std::memory_order_relaxed);
  }

  // A control datagram to the session, its replies sent; false when the
  // session failed. Only a datagram the session took as a sign of life
  // (authentic, of the server's session, no replay) moves the time of the
  // last inbound packet.
  bool control(PumpState& state, Bytes d) {
    Datagrams replies;
    bool accepted = false;
    {
      std::lock_guard lock(session->mutex);
      Session& s = session->engine;
      const Duration before = s.last_received();
      auto r = handle_control_datagram(s, d);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return false;
      }
      replies = std::move(*r);
      accepted = s.last_received() != before;
    }
    if (accepted) counters->last_rx_ms.store(unix_ms(clock->wall()), std::memory_order_relaxed);
    send_all(*socket, replies);
    return true;
  }
};

// "tlnk-ovpn-timers", every 200 ms: the session's tick and what it sends,
// and the traffic report every 30 s.
struct Timers {
  SessionPtr session;
  SocketPtr socket;
  CountersPtr counters;
  ClockPtr clock;
  Duration last_report = clock->monotonic();
  std::uint64_t prev_tx = 0;
  std::uint64_t prev_rx = 0;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    Datagrams due;
    {
      std::lock_guard lock(session->mutex);
      auto r = session_tick(session->engine, buffers[0]);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return PumpPass::End;
      }
      due = std::move(*r);
    }
    send_all(*socket, due);

    auto now = clock->monotonic();
    if (now - last_report < kReportInterval) return PumpPass::Again;
    double interval = std::chrono::duration<double>(now - last_report).count();
    std::uint64_t tx = counters->tx_bytes.load();
    std::uint64_t rx = counters->rx_bytes.load();
    DataCounters live;
    {
      std::lock_guard lock(session->mutex);
      live = session->engine.live_key_counters();
    }
    auto report = traffic_report(interval, device::counter_growth(tx, prev_tx), device::counter_growth(rx, prev_rx),
                                 live.dropped, live.dropped_compression, live.replayed, counters->unencryptable.load(),
                                 counters->tun_write_errors.load());
    lg().info("{}", report.line);
    if (!report.warning.empty()) lg().warn("{}", report.warning);
    last_report = now;
    prev_tx = tx;
    prev_rx = rx;
    return PumpPass::Again;
  }
};

}  // namespace

std::uint64_t unix_ms(Duration wall) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void send_all(platform::UdpSocket& socket, const Datagrams& datagrams) {
  std::array<Bytes, device::kMaxPumpBatch> views;
  for (std::size_t i = 0; i < datagrams.size();) {
    std::size_t n = 0;
    for (; n < views.size() && i < datagrams.size(); ++n, ++i) views[n] = datagrams[i];
    send_datagrams(socket, std::span<const Bytes>(views.data(), n));
  }
}

void send_datagrams(platform::UdpSocket& socket, std::span<const Bytes> datagrams) {
  device::send_datagrams(socket, datagrams, [](const Error& e) { lg().warn("openvpn: udp send error: {}", e); });
}

void record_session_failure(device::PumpState& state, const Error& error) { record_pump_failure(state, error.chain()); }

void record_pump_failure(device::PumpState& state, std::string message) { state.fail(std::move(message)); }

std::vector<device::PumpThread> pump_threads(const OpenVpnPumpShared& sh) {
  std::vector<device::PumpThread> threads;
  threads.push_back(
      device::pump_thread("tlnk-ovpn-tun2udp", kSealThread, TunToUdp{sh.session, sh.device, sh.socket, sh.counters}));
  threads.push_back(device::pump_thread("tlnk-ovpn-udp2tun", kReceiveThread,
                                        UdpToTun{sh.session, sh.device, sh.socket, sh.counters, sh.clock, {}}));
  threads.push_back(
      device::pump_thread("tlnk-ovpn-timers", kTimersThread, Timers{sh.session, sh.socket, sh.counters, sh.clock}));
  return threads;
}

TrafficReport traffic_report(double interval_s, std::uint64_t tx_growth, std::uint64_t rx_growth, std::uint64_t dropped,
                             std::uint64_t dropped_compression, std::uint64_t replayed, std::uint64_t unencryptable,
                             std::uint64_t tun_write_errors) {
  auto rate = [&](std::uint64_t bytes) { return device::mbit_per_s(bytes, interval_s); };
  TrafficReport r;
  r.line = fmt::format(
      "openvpn: tx {:.2f} Mbit/s, rx {:.2f} Mbit/s, dropped {} undecryptable ({} compression), {} replayed, {} "
      "unencryptable, {} tun write errors",
      rate(tx_growth), rate(rx_growth), dropped, dropped_compression, replayed, unencryptable, tun_write_errors);
  if (tx_growth > 0 && rx_growth == 0) {
    r.warning = fmt::format(
        "openvpn: {} KiB sent and nothing received in {:.0f}s \u2014 the tunnel is up but the peer is not answering "
        "its "
        "data channel",
        tx_growth / 1024, interval_s);
  }
  return r;
}

OpenVpnPump& OpenVpnPump::operator=(OpenVpnPump&& o) noexcept {
  if (this != &o) {
    stop();
    threads_ = std::move(o.threads_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

OpenVpnPump::~OpenVpnPump() { stop(); }

void OpenVpnPump::stop() {
  // Nothing runs once stopped or moved from, and a pump whose threads
  // never all started never ran: neither says goodbye.
  if (!threads_.state() || !shared_.session) return;
  {
    std::vector<std::uint8_t> buf(kPumpBufferSize);
    std::lock_guard lock(shared_.session->mutex);
    if (auto n = build_exit_notification(shared_.session->engine, buf)) {
      (void)shared_.socket->send(Bytes(buf.data(), *n));
    }
  }
  (void)threads_.stop();
}

void stop_pump(OpenVpnPump& pump) { pump.stop(); }

std::optional<std::string> pump_failure(const OpenVpnPump& pump) { return pump.threads_.failure(); }

TunnelStats pump_stats(const OpenVpnPump& pump) { return pump_stats(pump.shared_); }

TunnelStats pump_stats(const OpenVpnPumpShared& sh) {
  TunnelStats s;
  if (!sh.counters) return s;
  s.tx_bytes = sh.counters->tx_bytes.load();
  s.rx_bytes = sh.counters->rx_bytes.load();
  std::uint64_t last = sh.counters->last_rx_ms.load();
  if (last != 0) {
    std::uint64_t now = unix_ms(sh.clock->wall());
    s.last_handshake = std::chrono::milliseconds(now > last ? now - last : 0);
  } else if (sh.session) {
    std::lock_guard lock(sh.session->mutex);
    const Session& session = sh.session->engine;
    if (session.established_at()) s.last_handshake = session.now() - *session.established_at();
  }
  return s;
}

struct OpenVpnPumpStarter {
  static Result<OpenVpnPump> start(Session session, std::shared_ptr<platform::UdpSocket> socket,
                                   device::TunDevicePtr device, std::shared_ptr<Clock> clock,
                                   const device::PumpThreadHook& hook) {
    OpenVpnPump pump;
    // The first failure, a thread that ended included, is logged once.
    pump.threads_ = TL_TRY(device::PumpThreads::create(
        [](const std::string& first) { lg().error("openvpn: session failed: {}", first); }));
    OpenVpnPumpShared& sh = pump.shared_;
    sh.session = std::make_shared<LockedOpenVpnSession>(std::move(session));
    sh.socket = std::move(socket);
    sh.device = std::move(device);
    sh.counters = std::make_shared<OpenVpnPumpCounters>();
    sh.clock = std::move(clock);
    // A thread that cannot start leaves none running: the ones already
    // started are stopped and joined, and the device goes with the pump.
    TL_TRY(pump.threads_.start(pump_threads(sh), hook));
    return pump;
  }
};

Result<OpenVpnPump> start_pump(Session session, std::shared_ptr<platform::UdpSocket> socket,
                               device::TunDevicePtr device, std::shared_ptr<Clock> clock) {
  return OpenVpnPumpStarter::start(std::move(session), std::move(socket), std::move(device), std::move(clock), {});
}

namespace detail {
Result<OpenVpnPump> start_pump_with(Session session, std::shared_ptr<platform::UdpSocket> socket,
                                    device::TunDevicePtr device, std::shared_ptr<Clock> clock,
                                    const device::PumpThreadHook& hook) {
  return OpenVpnPumpStarter::start(std::move(session), std::move(socket), std::move(device), std::move(clock), hook);
}
}  // namespace detail

}  // namespace tarnlink::tunnel
