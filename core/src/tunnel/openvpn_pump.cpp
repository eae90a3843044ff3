#include "tunnel/openvpn_pump.hpp"

#include <array>

#include "log/log.hpp"

namespace tarnlink::tunnel {

using openvpn::DataCounters;
using openvpn::Datagrams;
using openvpn::kDataV1;
using openvpn::kDataV2;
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

using device::PumpBuffers;
using device::PumpPass;
using device::PumpState;

using device::kPumpBatch;

// How long the socket reader sleeps for the rest of a TCP train, and how
// often per batch: long enough for the next few segments of a burst to
// arrive, short beside any round trip across a network.
constexpr std::chrono::microseconds kTrainWait{50};
constexpr int kMaxTrainWaits = 4;

// Buffers of 4352 bytes: the datagrams the TUN reader seals into; the
// datagrams of the socket reader and the packets it opens them into; the
// timers' scratch.
constexpr device::PumpThreadShape kSealThread{.buffers = kPumpBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kReceiveThread{.buffers = 2 * kPumpBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kTimersThread{.buffers = 1, .buffer_bytes = kPumpBufferSize, .pause = kTickInterval};

// "tlnk-ovpn-tun2udp": waits for a packet from the TUN device, seals it and
// those queued behind it (up to a batch, each under the session's mutex on
// its own), and sends the datagrams together.
struct Tun2Udp {
  OpenVpnPumpShared sh;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    std::array<Bytes, kPumpBatch> sealed;
    std::size_t count = 0;
    bool session_failed = false;
    auto pass = device::seal_queued<kPumpBatch>(
        *sh.device, state.interrupt(),
        [&](Bytes packet) {
          session_failed = !seal(state, packet, buffers[count], sealed, count);
          return !session_failed;
        },
        [&] {
          // The batch's bytes in one addition, before the send.
          std::uint64_t bytes = 0;
          for (std::size_t i = 0; i < count; ++i) bytes += sealed[i].size();
          if (bytes > 0) sh.counters->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
          send_datagrams(*sh.socket, std::span<const Bytes>(sealed.data(), count));
        });
    if (!pass) return read_failed(state, pass.error());
    return session_failed ? PumpPass::End : PumpPass::Again;
  }

  PumpPass read_failed(PumpState& state, const Error& e) {
    if (state.running()) record_pump_failure(state, fmt::format("tun read failed: {}", e));
    return PumpPass::End;
  }

  // Seals one packet into `datagram`, adding it to `sealed`; false when the
  // session failed.
  bool seal(PumpState& state, Bytes packet, MutBytes datagram, std::array<Bytes, kPumpBatch>& sealed, std::size_t& count) {
    std::optional<std::size_t> n;
    {
      std::lock_guard lock(sh.session->mutex);
      auto r = encrypt_outbound(sh.session->engine, packet, datagram);
      if (!r) {
        record_session_failure(state, r.error());
        return false;
      }
      n = *r;
    }
    if (!n) {
      sh.counters->unencryptable.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    sealed[count++] = Bytes(datagram.data(), *n);
    return true;
  }
};

// "tlnk-ovpn-udp2tun": the datagrams queued on the socket, up to a batch;
// data is opened (each under the session's mutex on its own) and the
// packets written to the TUN device together, control traffic goes to the
// session.
struct Udp2Tun {
  OpenVpnPumpShared sh;
  // Datagrams have lately come more than one per receive.
  bool close_together = false;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    auto slots = device::receive_slots<kPumpBatch>(buffers);
    auto n = sh.socket->recv_batch(slots);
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
    std::array<Bytes, kPumpBatch> packets;
    std::size_t opened = 0;
    // What arrived while the batch was opened joins it before the write,
    // up to a batch of datagrams: the longer the batch, the fewer the
    // writes, and the fewer the acknowledgements the receiving stack sends
    // back through the tunnel. While datagrams come close together (more
    // than one per receive), a batch that ends on a TCP segment with more
    // of its stream to come waits for the rest of the train: the thread
    // sleeps kTrainWait and takes what came meanwhile, up to
    // kMaxTrainWaits times, instead of waking and writing once per
    // segment. A wait that finds nothing ends the close succession. A
    // receive error is left to the next waiting receive.
    if (*n > 1) close_together = true;
    int waits = 0;
    for (std::size_t got = *n, taken = 0;;) {
      if (!take(state, std::span(slots).first(got), buffers, packets, opened)) return PumpPass::End;
      taken += got;
      if (taken >= kPumpBatch) break;
      const auto rest = std::span(slots).first(kPumpBatch - taken);
      auto more = sh.socket->try_recv_batch(rest);
      if (more && *more > 0) close_together = true;
      if (more && *more == 0 && close_together && waits < kMaxTrainWaits && opened > 0 &&
          more_of_stream_expected(packets[opened - 1])) {
        ++waits;
        more = sh.socket->recv_batch_after(rest, kTrainWait);
        if (more && *more == 0) close_together = false;
      }
      if (!more || *more == 0) break;
      got = *more;
    }
    // The time of the last packet opened, read once for the whole batch.
    if (opened > 0) sh.counters->last_rx_ms.store(unix_ms(sh.clock->wall()), std::memory_order_relaxed);
    write(std::span<const Bytes>(packets.data(), opened));
    return PumpPass::Again;
  }

  // Opens the data datagrams of `slots` into the packet buffers after those
  // already opened and hands control datagrams to the session; false when
  // the session failed.
  bool take(PumpState& state, std::span<platform::RecvSlot> slots, PumpBuffers& buffers,
            std::array<Bytes, kPumpBatch>& packets, std::size_t& opened) {
    for (auto& slot : slots) {
      if (slot.truncated) {
        note_oversized();
        continue;
      }
      if (slot.size == 0) continue;
      const Bytes d(slot.buffer.data(), slot.size);
      if (!is_data_opcode(d)) {
        if (!control(state, d)) return false;
        continue;
      }
      const MutBytes packet = buffers[kPumpBatch + opened];
      std::optional<PacketSlice> slice;
      {
        std::lock_guard lock(sh.session->mutex);
        auto r = decrypt_inbound(sh.session->engine, d, packet);
        if (!r) {
          record_session_failure(state, r.error());
          return false;
        }
        slice = *r;
      }
      if (!slice) continue;
      packets[opened++] = Bytes(packet.data() + slice->offset, slice->length);
    }
    return true;
  }

  // Longer than any datagram of ours: not one; dropped.
  void note_oversized() {
    sh.counters->oversized.fetch_add(1, std::memory_order_relaxed);
    lg().debug("openvpn: oversized datagram dropped");
  }

  void write(std::span<const Bytes> packets) {
    const device::TunWriteOutcome out = device::write_packets(*sh.device, packets);
    sh.counters->tun_write_errors.fetch_add(out.failed, std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.failed && out.error; ++i) lg().warn("openvpn: tun write error: {}", *out.error);
    sh.counters->rx_bytes.fetch_add(out.bytes, std::memory_order_relaxed);
  }

  // A control datagram to the session, its replies sent; false when the
  // session failed. Only a datagram the session took as a sign of life
  // (authentic, of the server's session, no replay) moves the time of the
  // last inbound packet.
  bool control(PumpState& state, Bytes d) {
    Datagrams replies;
    bool accepted = false;
    {
      std::lock_guard lock(sh.session->mutex);
      Session& s = sh.session->engine;
      const Duration before = s.last_received();
      auto r = handle_control_datagram(s, d);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return false;
      }
      replies = std::move(*r);
      accepted = s.last_received() != before;
    }
    if (accepted) sh.counters->last_rx_ms.store(unix_ms(sh.clock->wall()), std::memory_order_relaxed);
    send_all(*sh.socket, replies);
    return true;
  }
};

// "tlnk-ovpn-timers", every 200 ms: the session's tick and what it sends,
// and the traffic report every 30 s.
struct Timers {
  OpenVpnPumpShared sh;
  Duration last_report = sh.clock->monotonic();
  std::uint64_t prev_tx = 0;
  std::uint64_t prev_rx = 0;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    Datagrams due;
    {
      std::lock_guard lock(sh.session->mutex);
      auto r = session_tick(sh.session->engine, buffers[0]);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return PumpPass::End;
      }
      due = std::move(*r);
    }
    send_all(*sh.socket, due);

    auto now = sh.clock->monotonic();
    if (now - last_report < kReportInterval) return PumpPass::Again;
    double interval = std::chrono::duration<double>(now - last_report).count();
    std::uint64_t tx = sh.counters->tx_bytes.load();
    std::uint64_t rx = sh.counters->rx_bytes.load();
    DataCounters live;
    {
      std::lock_guard lock(sh.session->mutex);
      live = sh.session->engine.live_key_counters();
    }
    auto report = traffic_report(interval, device::counter_growth(tx, prev_tx), device::counter_growth(rx, prev_rx),
                                 live.dropped, live.dropped_compression, live.replayed,
                                 sh.counters->unencryptable.load(), sh.counters->tun_write_errors.load());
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

bool more_of_stream_expected(Bytes p) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl + 20 > p.size() || (p[6] & 0x3F) != 0 || p[7] != 0) return false;
  const std::size_t thl = std::size_t{p[ihl + 12]} / 16 * 4;
  return (p[ihl + 13] & 0x3F) == 0x10 && thl >= 20 && ihl + thl < p.size();
}

bool is_data_opcode(Bytes d) { return !d.empty() && ((d[0] >> 3) == kDataV1 || (d[0] >> 3) == kDataV2); }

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

void send_datagram(platform::UdpSocket& socket, Bytes datagram) {
  if (auto r = socket.send(datagram); !r) lg().warn("openvpn: udp send error: {}", r.error());
}

void record_session_failure(device::PumpState& state, const Error& error) { record_pump_failure(state, error.chain()); }

void record_pump_failure(device::PumpState& state, std::string message) { state.fail(std::move(message)); }

std::vector<device::PumpThread> pump_threads(const OpenVpnPumpShared& shared) {
  std::vector<device::PumpThread> threads;
  threads.push_back(device::pump_thread("tlnk-ovpn-tun2udp", kSealThread, Tun2Udp{shared}));
  threads.push_back(device::pump_thread("tlnk-ovpn-udp2tun", kReceiveThread, Udp2Tun{shared}));
  OpenVpnPumpShared timers = shared;
  timers.device.reset();  // the timers never touch the TUN device
  threads.push_back(device::pump_thread("tlnk-ovpn-timers", kTimersThread, Timers{std::move(timers)}));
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
