#include "tunnel/openvpn.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <system_error>

#include "base/debug.hpp"
#include "device/device.hpp"
#include "device/device_socket.hpp"
#include "device/packet_pump.hpp"
#include "log/log.hpp"
#include "netconfig/apply.hpp"
#include "platform/resolver.hpp"
#include "platform/system.hpp"

namespace tarnlink::openvpn {
namespace {

using namespace std::chrono_literals;

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::openvpn::pump");
  return l;
}

constexpr std::size_t kSocketBuffer = 0x700000;
constexpr auto kReadTimeout = 250ms;
constexpr auto kTickInterval = 200ms;
constexpr auto kNegotiationDeadline = 30s;
constexpr auto kReportInterval = 30s;
constexpr std::uint16_t kDefaultMtu = 1420;

std::uint64_t unix_ms_now() {
  auto since = platform::wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_data_opcode(Bytes d) { return !d.empty() && ((d[0] >> 3) == kDataV1 || (d[0] >> 3) == kDataV2); }

// Receive failures that only say an ICMP error came back.
bool is_unreachable(const Error& e) {
  auto code = e.code();
  return platform::socket_error_kind(e) == platform::SocketErrorKind::ConnectionReset ||
         code == std::errc::connection_refused || code == std::errc::connection_reset ||
         code == std::errc::host_unreachable || code == std::errc::network_unreachable;
}

bool is_quiet(const Error& e) {
  auto kind = platform::socket_error_kind(e);
  return kind == platform::SocketErrorKind::WouldBlock || kind == platform::SocketErrorKind::TimedOut;
}

void send_all(platform::UdpSocket& socket, const Datagrams& datagrams) {
  for (const auto& d : datagrams) send_datagram(socket, d);
}

std::optional<std::uint8_t> contiguous_prefix(net::Ipv4Addr mask) {
  std::uint32_t m = mask.to_u32();
  int ones = std::countl_one(m);
  if (ones < 32 && (m << ones) != 0) return std::nullopt;
  return static_cast<std::uint8_t>(ones);
}

using device::PumpBuffers;
using device::PumpPass;
using device::PumpState;

// How many datagrams a data thread moves per wake-up at most: the packets
// already queued on the TUN device are sealed and sent together, and the
// datagrams already queued on the socket are taken in one receive.
constexpr std::size_t kBatch = 32;

// Buffers of 4352 bytes: the datagrams the TUN reader seals into; the
// datagrams of the socket reader and the packets it opens them into; the
// timers' scratch.
constexpr device::PumpThreadShape kSealThread{.buffers = kBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kReceiveThread{.buffers = 2 * kBatch, .buffer_bytes = kPumpBufferSize};
constexpr device::PumpThreadShape kTimersThread{.buffers = 1, .buffer_bytes = kPumpBufferSize, .pause = kTickInterval};

// "tlnk-ovpn-tun2udp": waits for a packet from the TUN device, seals it and
// those queued behind it (up to a batch, each under the session's mutex on
// its own), and sends the datagrams together.
struct Tun2Udp {
  PumpShared sh;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    std::array<Bytes, kBatch> sealed;
    std::size_t count = 0;
    auto first = sh.device->receive(state.interrupt());
    if (!first) return read_failed(state, first.error());
    if (!seal(state, first->data(), buffers[count], sealed, count)) return PumpPass::End;
    first->release();
    while (count < kBatch) {
      auto more = sh.device->try_receive();
      if (!more) return read_failed(state, more.error());
      if (!*more) break;
      if (!seal(state, (*more)->data(), buffers[count], sealed, count)) return PumpPass::End;
    }
    send_datagrams(*sh.socket, std::span<const Bytes>(sealed.data(), count));
    return PumpPass::Again;
  }

  PumpPass read_failed(PumpState& state, const Error& e) {
    if (state.running()) record_pump_failure(state, fmt::format("tun read failed: {}", e));
    return PumpPass::End;
  }

  // Seals one packet into `datagram`, adding it to `sealed`; false when the
  // session failed.
  bool seal(PumpState& state, Bytes packet, MutBytes datagram, std::array<Bytes, kBatch>& sealed, std::size_t& count) {
    std::optional<std::size_t> n;
    {
      std::lock_guard lock(sh.session->mutex);
      auto r = encrypt_outbound(sh.session->session, packet, datagram);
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
    sh.counters->tx_bytes.fetch_add(*n, std::memory_order_relaxed);
    sealed[count++] = Bytes(datagram.data(), *n);
    return true;
  }
};

// "tlnk-ovpn-udp2tun": the datagrams queued on the socket, up to a batch;
// data is opened (each under the session's mutex on its own) and the
// packets written to the TUN device together, control traffic goes to the
// session.
struct Udp2Tun {
  PumpShared sh;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    auto slots = device::receive_slots<kBatch>(buffers);
    auto n = sh.socket->recv_batch(slots);
    if (!n) {
      if (is_quiet(n.error())) return PumpPass::Again;
      if (platform::socket_error_kind(n.error()) == platform::SocketErrorKind::Truncated) {
        note_oversized();
        return PumpPass::Again;
      }
      if (is_unreachable(n.error())) {
        lg().debug("openvpn: udp unreachable ignored");
        return PumpPass::Again;
      }
      if (state.running()) record_pump_failure(state, fmt::format("udp read failed: {}", n.error()));
      return PumpPass::End;
    }
    std::array<Bytes, kBatch> packets;
    std::size_t opened = 0;
    // What arrived while the batch was opened joins it before the write,
    // up to a batch of datagrams: the longer the batch, the fewer the
    // writes. A receive error is left to the next waiting receive.
    for (std::size_t got = *n, taken = 0;;) {
      if (!take(state, std::span(slots).first(got), buffers, packets, opened)) return PumpPass::End;
      taken += got;
      if (taken >= kBatch) break;
      auto more = sh.socket->try_recv_batch(std::span(slots).first(kBatch - taken));
      if (!more || *more == 0) break;
      got = *more;
    }
    // The time of the last packet opened, read once for the whole batch.
    if (opened > 0) sh.counters->last_rx_ms.store(unix_ms_now(), std::memory_order_relaxed);
    write(std::span<const Bytes>(packets.data(), opened));
    return PumpPass::Again;
  }

  // Opens the data datagrams of `slots` into the packet buffers after those
  // already opened and hands control datagrams to the session; false when
  // the session failed.
  bool take(PumpState& state, std::span<platform::RecvSlot> slots, PumpBuffers& buffers,
            std::array<Bytes, kBatch>& packets, std::size_t& opened) {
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
      const MutBytes packet = buffers[kBatch + opened];
      std::optional<PacketSlice> slice;
      {
        std::lock_guard lock(sh.session->mutex);
        auto r = decrypt_inbound(sh.session->session, d, packet);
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
      Session& s = sh.session->session;
      const crypto::Duration before = s.last_received;
      auto r = handle_control_datagram(s, d);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return false;
      }
      replies = std::move(*r);
      accepted = s.last_received != before;
    }
    if (accepted) sh.counters->last_rx_ms.store(unix_ms_now(), std::memory_order_relaxed);
    send_all(*sh.socket, replies);
    return true;
  }
};

// "tlnk-ovpn-timers", every 200 ms: the session's tick and what it sends,
// and the traffic report every 30 s.
struct Timers {
  PumpShared sh;
  platform::MonoClock::time_point last_report = platform::mono_now();
  std::uint64_t prev_tx = 0;
  std::uint64_t prev_rx = 0;

  PumpPass operator()(PumpState& state, PumpBuffers& buffers) {
    Datagrams due;
    {
      std::lock_guard lock(sh.session->mutex);
      auto r = session_tick(sh.session->session, buffers[0]);
      if (!r) {
        record_pump_failure(state, r.error().chain());
        return PumpPass::End;
      }
      due = std::move(*r);
    }
    send_all(*sh.socket, due);

    auto now = platform::mono_now();
    if (now - last_report < kReportInterval) return PumpPass::Again;
    double interval = std::chrono::duration<double>(now - last_report).count();
    std::uint64_t tx = sh.counters->tx_bytes.load();
    std::uint64_t rx = sh.counters->rx_bytes.load();
    std::uint64_t dropped = 0, compression = 0, replayed = 0;
    {
      std::lock_guard lock(sh.session->mutex);
      const Session& s = sh.session->session;
      if (s.established && s.keys[s.live_key_id]) {
        dropped = s.keys[s.live_key_id]->dropped;
        compression = s.keys[s.live_key_id]->dropped_compression;
        replayed = s.keys[s.live_key_id]->replayed;
      }
    }
    auto report =
        traffic_report(interval, tx >= prev_tx ? tx - prev_tx : 0, rx >= prev_rx ? rx - prev_rx : 0, dropped,
                       compression, replayed, sh.counters->unencryptable.load(), sh.counters->tun_write_errors.load());
    lg().info("{}", report.line);
    if (!report.warning.empty()) lg().warn("{}", report.warning);
    last_report = now;
    prev_tx = tx;
    prev_rx = rx;
    return PumpPass::Again;
  }
};

// One negotiation attempt on a fresh socket.
struct Attempt {
  std::shared_ptr<platform::UdpSocket> socket;
  Session session;
};

Result<std::shared_ptr<platform::UdpSocket>> open_socket(net::SocketAddrV4 endpoint) {
  return tunnel::open_transport_socket(
      endpoint, {.buffer_bytes = kSocketBuffer,
                 .recv_timeout = kReadTimeout,
                 .log = &lg(),
                 .recv_buffer_warning = "openvpn: could not grow the UDP receive buffer: {}",
                 .send_buffer_warning = "openvpn: could not grow the UDP send buffer: {}",
                 .connreset_warning = "openvpn: disabling UDP connection-reset reports failed: {}",
                 .no_interface_warning = "openvpn: cannot find the physical interface towards the server: {}",
                 .pin_warning = "openvpn: pinning the transport to interface {} failed: {}",
                 .pinned = "openvpn: encrypted transport pinned to physical interface index {}",
                 .connect_context = "connecting the UDP socket to {}"});
}

Result<Attempt> negotiate(const OpenVpnProfile& profile, net::SocketAddrV4 endpoint, std::uint16_t mtu,
                          bool send_options) {
  auto socket = TL_TRY(open_socket(endpoint));
  auto session = TL_TRY(create_session(profile, mtu, send_options));
  auto first = TL_TRY(start_negotiation(session));
  send_all(*socket, first);

  const auto deadline = platform::mono_now() + kNegotiationDeadline;
  std::vector<std::uint8_t> buf(kPumpBufferSize), scratch(kPumpBufferSize);
  auto last_tick = platform::mono_now();
  for (;;) {
    if (session.settings && session.established) break;
    if (platform::mono_now() > deadline) {
      return failf("the OpenVPN negotiation timed out after {}s", kNegotiationDeadline.count());
    }
    auto n = socket->recv(buf);
    if (!n) {
      if (platform::socket_error_kind(n.error()) == platform::SocketErrorKind::Truncated) {
        lg().debug("openvpn: oversized datagram during negotiation, dropped");
      } else if (is_unreachable(n.error())) {
        lg().debug("openvpn: udp unreachable during negotiation, ignored");
      } else if (!is_quiet(n.error())) {
        return fail(std::move(n.error()).context("reading from the OpenVPN socket"));
      }
    } else if (*n > 0) {
      Bytes d(buf.data(), *n);
      if (is_data_opcode(d)) {
        lg().debug("openvpn: data packet during negotiation, dropped");
      } else {
        auto replies = TL_TRY(handle_control_datagram(session, d));
        send_all(*socket, replies);
      }
    }
    if (platform::mono_now() - last_tick >= kTickInterval) {
      last_tick = platform::mono_now();
      auto due = TL_TRY(session_tick(session, scratch));
      send_all(*socket, due);
    }
  }
  return Attempt{std::move(socket), std::move(session)};
}

}  // namespace

void send_datagrams(platform::UdpSocket& socket, std::span<const Bytes> datagrams) {
  device::send_datagrams(socket, datagrams, [](const Error& e) { lg().warn("openvpn: udp send error: {}", e); });
}

void send_datagram(platform::UdpSocket& socket, Bytes datagram) {
  if (auto r = socket.send(datagram); !r) lg().warn("openvpn: udp send error: {}", r.error());
}

void record_session_failure(device::PumpState& state, const Error& error) {
  record_pump_failure(state, error.message());
}

void record_pump_failure(device::PumpState& state, std::string message) { state.fail(std::move(message)); }

std::vector<device::PumpThread> pump_threads(const PumpShared& shared) {
  std::vector<device::PumpThread> threads;
  threads.push_back(device::pump_thread("tlnk-ovpn-tun2udp", kSealThread, Tun2Udp{shared}));
  threads.push_back(device::pump_thread("tlnk-ovpn-udp2tun", kReceiveThread, Udp2Tun{shared}));
  PumpShared timers = shared;
  timers.device.reset();  // the timers never touch the TUN device
  threads.push_back(device::pump_thread("tlnk-ovpn-timers", kTimersThread, Timers{std::move(timers)}));
  return threads;
}

TrafficReport traffic_report(double interval_s, std::uint64_t tx_growth, std::uint64_t rx_growth, std::uint64_t dropped,
                             std::uint64_t dropped_compression, std::uint64_t replayed, std::uint64_t unencryptable,
                             std::uint64_t tun_write_errors) {
  auto rate = [&](std::uint64_t bytes) { return interval_s > 0 ? double(bytes) * 8 / interval_s / 1e6 : 0.0; };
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

Result<net::SocketAddrV4> select_remote(const OpenVpnProfile& profile) {
  auto it = std::find_if(profile.remotes.begin(), profile.remotes.end(),
                         [](const Remote& r) { return r.proto == Transport::Udp; });
  if (it == profile.remotes.end()) {
    if (profile.remotes.empty()) return fail("the OpenVPN configuration has no remote");
    return fail("only UDP transport is implemented; this profile asks for TCP");
  }
  auto addrs = TL_TRY_CTX(platform::resolve_host(it->host, it->port), "resolving {}:{}", it->host, it->port);
  for (const auto& a : addrs) {
    if (a.is_v4()) return net::SocketAddrV4{a.v4().ip, it->port};
  }
  return failf("{} has no IPv4 address", it->host);
}

Result<netconfig::NetworkPlan> plan_from_pushed_settings(const OpenVpnProfile& profile, const Session& session,
                                                         net::SocketAddrV4 endpoint) {
  if (!session.settings) return fail("the session negotiated no settings");
  const NegotiatedSettings& settings = *session.settings;
  const OpenVpnProfile& pushed = settings.options;
  if (!pushed.ipv4) return fail("the server pushed no IPv4 interface address");
  auto prefix = contiguous_prefix(pushed.ipv4->netmask);
  if (!prefix) return failf("the server pushed a non-contiguous netmask: {}", pushed.ipv4->netmask.to_string());

  // The interface's own subnet, like a pushed route, must not hold the
  // server: its address would be local, or on-link through the tunnel, and
  // the encrypted transport would go into the tunnel it carries. The
  // adapter's subnet towards a point-to-point peer counts as well.
  const auto own_subnet = *net::Ipv4Net::make(pushed.ipv4->address, *prefix);
  const net::Ipv4Addr peer = pushed.ipv4->gateway;
  bool captures = own_subnet.contains(endpoint.ip) || peer == endpoint.ip;
  if ((pushed.ipv4->address.to_u32() ^ peer.to_u32()) <= 0xFF) {
    captures = captures || net::Ipv4Net::make(pushed.ipv4->address, tunnel::tun_prefix_len(own_subnet, peer))
                               ->contains(endpoint.ip);
  }
  if (captures) {
    return failf(
        "refusing the pushed interface address {} (netmask {}, peer {}), whose subnet would capture the tunnel "
        "endpoint {} and cut the encrypted transport",
        pushed.ipv4->address.to_string(), pushed.ipv4->netmask.to_string(), peer.to_string(), endpoint.to_string());
  }

  netconfig::NetworkPlan plan;
  plan.addresses.push_back(net::IpNet(own_subnet));

  std::vector<net::IpAddr> dns = profile.dns_servers;
  for (const auto& d : pushed.dns_servers) {
    if (std::find(dns.begin(), dns.end(), d) == dns.end()) dns.push_back(d);
  }
  std::erase_if(dns, [](const net::IpAddr& a) { return a.is_v6(); });
  if (!profile.dns_servers.empty()) {
    lg().info("openvpn: DNS {} (pinned {}, pushed {})", dbg(dns), dbg(profile.dns_servers), dbg(pushed.dns_servers));
  }
  plan.dns = std::move(dns);

  bool default_route_pushed = false;
  for (const auto& r : pushed.routes) {
    auto len = contiguous_prefix(r.netmask);
    if (!len) {
      lg().warn("openvpn: ignoring a pushed route with a non-contiguous mask ({})", r.netmask.to_string());
      continue;
    }
    if (*len == 0) {
      default_route_pushed = true;
      continue;
    }
    auto network = *net::Ipv4Net::make(r.destination, *len);
    network.addr = network.network();
    if (network.contains(endpoint.ip)) {
      lg().warn(
          "openvpn: ignoring pushed route {}, which would capture the tunnel endpoint {} and cut the encrypted "
          "transport",
          network.to_string(), endpoint.to_string());
      continue;
    }
    plan.routes.push_back(net::IpNet(network));
  }
  auto has_v4 = [](const std::optional<std::vector<IpFamily>>& families) {
    return families && std::find(families->begin(), families->end(), IpFamily::Ipv4) != families->end();
  };
  plan.full_tunnel = has_v4(profile.redirect_gateway) || has_v4(pushed.redirect_gateway) || default_route_pushed;
  if (!plan.full_tunnel) {
    lg().info(
        "openvpn: no redirect-gateway anywhere in the configuration \u2014 running as a split tunnel with {} pushed "
        "route(s)",
        plan.routes.size());
  }
  plan.mtu = settings.mtu;
  plan.peer = pushed.ipv4->gateway;
  plan.endpoint = net::SocketAddr(endpoint);
  return plan;
}

namespace detail {

Result<OpenVpnTunnel> start_openvpn_tunnel_with(OpenVpnProfile profile, bool without_network_changes,
                                                const device::PumpThreadHook& hook) {
  net::SocketAddrV4 endpoint = TL_TRY(select_remote(profile));
  lg().info("openvpn: connecting to {}", endpoint.to_string());
  std::uint16_t mtu = profile.tun_mtu.value_or(kDefaultMtu);

  auto attempt = negotiate(profile, endpoint, mtu, true);
  if (!attempt) {
    const SessionError* e = as_session_error(attempt.error());
    if (!e || e->kind != SessionError::Kind::AuthFailedRetryable) return fail(std::move(attempt.error()));
    lg().warn("openvpn: the server rejected the client options string; retrying without it");
    attempt = negotiate(profile, endpoint, mtu, false);
    if (!attempt) return fail(std::move(attempt.error()));
  }
  const NegotiatedSettings& settings = *attempt->session.settings;
  lg().info("openvpn: negotiated {} / framing {} / peer-id {} / mtu {}", openvpn_name(settings.cipher),
            dbg(settings.framing), dbg(settings.options.peer_id), settings.mtu);

  auto plan = TL_TRY(plan_from_pushed_settings(profile, attempt->session, endpoint));
  auto device = TL_TRY(tunnel::open_tun_device(plan));
  OpenVpnTunnel t;
  t.endpoint = endpoint;
  auto name = device->interface_name();
  t.interface = name ? *name : "unknown";
  if (!without_network_changes) {
    t.restorer =
        TL_TRY_CTX(netconfig::apply_windows_netconfig(plan, t.interface), "applying routes/DNS for the OpenVPN tunnel");
  }
  PumpShared& sh = t.shared;
  sh.session = std::make_shared<SharedSession>(std::move(attempt->session));
  sh.socket = std::move(attempt->socket);
  sh.device = std::move(device);
  sh.counters = std::make_shared<PumpCounters>();
  // The first failure, a thread that ended included, is logged once.
  t.pump = TL_TRY(device::PumpThreads::create([](const std::string& first) {
    lg().error("openvpn: session failed: {}", first);
  }));

  // A thread that cannot start leaves no half-running tunnel: the ones
  // already started are stopped and joined, and the restorer goes with `t`.
  if (auto started = t.pump.start(pump_threads(sh), hook); !started) {
    t.shared = PumpShared{};
    return fail(std::move(started.error()).context("starting the OpenVPN pump threads"));
  }
  return t;
}

}  // namespace detail

Result<OpenVpnTunnel> start_openvpn_tunnel(OpenVpnProfile profile, bool without_network_changes) {
  return detail::start_openvpn_tunnel_with(std::move(profile), without_network_changes, {});
}

void stop_openvpn_tunnel(OpenVpnTunnel tunnel) {
  PumpShared& sh = tunnel.shared;
  if (sh.session) {
    std::vector<std::uint8_t> buf(kPumpBufferSize);
    std::lock_guard lock(sh.session->mutex);
    if (auto n = build_exit_notification(sh.session->session, buf)) (void)sh.socket->send(Bytes(buf.data(), *n));
  }
  (void)tunnel.pump.stop();
  if (tunnel.restorer) {
    netconfig::rollback(*tunnel.restorer);
    tunnel.restorer.reset();
  }
  tunnel.shared = PumpShared{};
  lg().info("openvpn: stopped");
}

OpenVpnTunnel::~OpenVpnTunnel() {
  if (shared.session) stop_openvpn_tunnel(std::move(*this));
}

std::optional<std::string> OpenVpnTunnel::failure() const { return pump.failure(); }

bool OpenVpnTunnel::healthy() const { return pump.healthy(); }

OpenVpnStats openvpn_tunnel_stats(const OpenVpnTunnel& tunnel) {
  OpenVpnStats s;
  const PumpShared& sh = tunnel.shared;
  if (!sh.counters) return s;
  s.tx_bytes = sh.counters->tx_bytes.load();
  s.rx_bytes = sh.counters->rx_bytes.load();
  std::uint64_t last = sh.counters->last_rx_ms.load();
  if (last != 0) {
    std::uint64_t now = unix_ms_now();
    s.last_activity = std::chrono::milliseconds(now > last ? now - last : 0);
  } else {
    std::lock_guard lock(sh.session->mutex);
    const Session& session = sh.session->session;
    if (session.established_at) s.last_activity = session.now() - *session.established_at;
  }
  return s;
}

}  // namespace tarnlink::openvpn
