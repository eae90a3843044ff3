/*
 * Starts and stops an OpenVPN tunnel over UDP. start_openvpn_tunnel picks a UDP remote, negotiates
 * on a fresh socket and turns the pushed settings into a network plan. It then opens the TUN
 * device, applies routes and DNS, and hands session, socket and device to the packet pump. Each
 * step goes through an OpenVpnSteps table, which default_openvpn_steps fills with real
 * implementations sharing one system clock. negotiate_over drives the control channel, with a
 * NegotiationObserver filtering datagrams, judging receive errors and sending.
 */
#include "tunnel/openvpn.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "base/debug.hpp"
#include "device/device.hpp"
#include "device/device_socket.hpp"
#include "log/log.hpp"
#include "netconfig/apply.hpp"
#include "platform/resolver.hpp"
#include "openvpn/packet.hpp"
#include "tunnel/openvpn_pump.hpp"

namespace tarnlink::tunnel {

using openvpn::OpenVpnProfile;
using openvpn::Session;

namespace {

using namespace std::chrono_literals;

spdlog::logger& lg() { return openvpn_log(); }

constexpr auto kReadTimeout = 250ms;
constexpr auto kNegotiationDeadline = 30s;

std::optional<std::uint8_t> contiguous_prefix(net::Ipv4Addr mask) {
  std::uint32_t m = mask.to_u32();
  int ones = std::countl_one(m);
  if (ones < 32 && (m << ones) != 0) return std::nullopt;
  return static_cast<std::uint8_t>(ones);
}

Result<std::shared_ptr<platform::UdpSocket>> open_socket(net::SocketAddrV4 endpoint) {
  // The 250 ms receive timeout makes the negotiation loop wake regularly to check its deadline and
  // run ticks even when the server is silent.
  return device::open_transport_socket(endpoint, {.buffer_bytes = device::kTransportSocketBuffer,
                                                  .recv_timeout = kReadTimeout,
                                                  .log = &lg(),
                                                  .prefix = "openvpn",
                                                  .recv_buffer = "the UDP receive buffer",
                                                  .send_buffer = "the UDP send buffer",
                                                  .connect_context = "connecting the UDP socket to {}"});
}

// The runtime's side of the negotiation: ICMP errors and oversized
// datagrams are logged and passed over, data packets dropped before the
// session sees them, failed sends logged.
class RuntimeNegotiation final : public NegotiationObserver {
 public:
  // Returning false keeps a data packet away from the session; control packets pass through.
  bool received(Bytes datagram) override {
    if (!openvpn::is_data_opcode(datagram)) return true;
    lg().debug("openvpn: data packet during negotiation, dropped");
    return false;
  }
  // Returning nullopt keeps negotiating. Quiet and Fatal failures end it with context, though
  // negotiate_over already skips Quiet ones before calling.
  std::optional<Error> receive_failed(Error error) override {
    switch (device::classify_receive_failure(error)) {
      case device::ReceiveFailure::Oversized:
        lg().debug("openvpn: oversized datagram during negotiation, dropped");
        return std::nullopt;
      case device::ReceiveFailure::Unreachable:
        lg().debug("openvpn: udp unreachable during negotiation, ignored");
        return std::nullopt;
      case device::ReceiveFailure::Quiet:
      case device::ReceiveFailure::Fatal:
        break;
    }
    return std::move(error).context("reading from the OpenVPN socket");
  }
  Result<void> send(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) override {
    // Send errors are logged by send_all, per the class comment, and never end the negotiation.
    send_all(socket, datagrams);
    return {};
  }
  Error timed_out() override {
    return Error::fmt("the OpenVPN negotiation timed out after {}s", kNegotiationDeadline.count());
  }
};

Result<Session> negotiate(const OpenVpnProfile& profile, std::uint16_t mtu, bool send_options,
                          platform::UdpSocket& socket, const std::shared_ptr<Clock>& clock) {
  auto session = TL_TRY(create_session(profile, mtu, send_options, clock));
  RuntimeNegotiation observer;
  // The receive buffer and the tick scratch space are sized like the pump's buffer.
  TL_TRY(negotiate_over(session, socket, kPumpBufferSize, observer));
  return session;
}

// The pump as the tunnel's backend.
class PumpBackend final : public TunnelBackend {
 public:
  explicit PumpBackend(OpenVpnPump p) : pump_(std::move(p)) {}
  // Each override forwards to the pump's free functions.
  TunnelStats stats() const override { return pump_stats(pump_); }
  std::optional<std::string> failure() const override { return pump_failure(pump_); }
  void stop() override { stop_pump(pump_); }

 private:
  OpenVpnPump pump_;
};

}  // namespace

Result<void> negotiate_over(Session& session, platform::UdpSocket& socket, std::size_t buffer_bytes,
                            NegotiationObserver& observer) {
  auto first = TL_TRY(start_negotiation(session));
  TL_TRY(observer.send(socket, first));
  std::vector<std::uint8_t> buf(buffer_bytes), scratch(buffer_bytes);
  // The deadline runs on the session's clock, 30 s after the first packets were handed to the
  // observer.
  const auto deadline = session.now() + kNegotiationDeadline;
  auto last_tick = session.now();
  // The loop needs both negotiated settings and an established session; either alone keeps it
  // going.
  while (!(session.settings() && session.established())) {
    if (session.now() > deadline) return fail(observer.timed_out());
    auto n = socket.recv(buf);
    if (!n) {
      // Quiet receive failures are passed over without consulting the observer.
      if (device::classify_receive_failure(n.error()) != device::ReceiveFailure::Quiet) {
        if (auto end = observer.receive_failed(std::move(n.error()))) return fail(std::move(*end));
      }
    } else if (*n > 0) {
      const Bytes d(buf.data(), *n);
      if (observer.received(d)) {
        auto replies = TL_TRY(handle_control_datagram(session, d));
        TL_TRY(observer.send(socket, replies));
      }
    }
    // Ticks run at most once per kTickInterval. They depend on the receive timeout to wake the
    // loop, so ticks can run up to that timeout late.
    if (session.now() - last_tick >= kTickInterval) {
      last_tick = session.now();
      auto due = TL_TRY(session_tick(session, scratch));
      TL_TRY(observer.send(socket, due));
    }
  }
  return {};
}

Result<net::SocketAddrV4> select_remote(const OpenVpnProfile& profile) {
  // The first UDP remote in profile order is used. A profile whose remotes are all TCP fails with
  // its own message.
  auto it = std::find_if(profile.remotes.begin(), profile.remotes.end(),
                         [](const openvpn::Remote& r) { return r.proto == openvpn::Transport::Udp; });
  if (it == profile.remotes.end()) {
    if (profile.remotes.empty()) return fail("the OpenVPN configuration has no remote");
    return fail("only UDP transport is implemented; this profile asks for TCP");
  }
  auto addrs = TL_TRY_CTX(platform::resolve_host(it->host, it->port), "resolving {}:{}", it->host, it->port);
  for (const auto& a : addrs) {
    // The remote's configured port is kept, paired with the first IPv4 address the resolver
    // returns.
    if (a.is_v4()) return net::SocketAddrV4{a.v4().ip, it->port};
  }
  return failf("{} has no IPv4 address", it->host);
}

Result<netconfig::NetworkPlan> plan_from_pushed_settings(const OpenVpnProfile& profile, const Session& session,
                                                         net::SocketAddrV4 endpoint) {
  if (!session.settings()) return fail("the session negotiated no settings");
  const openvpn::NegotiatedSettings& settings = *session.settings();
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
    captures = captures || net::Ipv4Net::make(pushed.ipv4->address, device::tun_prefix_len(own_subnet, peer))
                               ->contains(endpoint.ip);
  }
  if (captures) {
    return failf(
        "refusing the pushed interface address {} (netmask {}, peer {}), whose subnet would capture the tunnel "
        "endpoint {} and cut the encrypted transport",
        pushed.ipv4->address.to_string(), pushed.ipv4->netmask.to_string(), peer.to_string(), endpoint.to_string());
  }

  netconfig::NetworkPlan plan;
  // The interface address keeps its host bits, unlike pushed routes, which are normalised below.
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
    // A /0 route is not added to the plan; it only marks the tunnel as full.
    if (*len == 0) {
      default_route_pushed = true;
      continue;
    }
    auto network = *net::Ipv4Net::make(r.destination, *len);
    network.addr = network.network();
    // A route capturing the endpoint is skipped with a warning, whereas a capturing interface
    // address refuses the whole plan.
    if (network.contains(endpoint.ip)) {
      lg().warn(
          "openvpn: ignoring pushed route {}, which would capture the tunnel endpoint {} and cut the encrypted "
          "transport",
          network.to_string(), endpoint.to_string());
      continue;
    }
    plan.routes.push_back(net::IpNet(network));
  }
  auto has_v4 = [](const std::optional<std::vector<openvpn::IpFamily>>& families) {
    return families && std::find(families->begin(), families->end(), openvpn::IpFamily::Ipv4) != families->end();
  };
  // Full tunnel when either the profile's or the pushed redirect-gateway names IPv4, or a /0 route
  // was pushed.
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

OpenVpnSteps default_openvpn_steps() {
  // The session runs on the system's clock, and the pump's statistics read
  // the same one.
  const std::shared_ptr<Clock> clock = SystemClock::shared();
  OpenVpnSteps s;
  s.select_remote = select_remote;
  s.open_socket = open_socket;
  s.negotiate = [clock](const OpenVpnProfile& profile, std::uint16_t mtu, bool send_options,
                        platform::UdpSocket& socket) { return negotiate(profile, mtu, send_options, socket, clock); };
  s.open_tun = device::open_tun_device;
  // A device without a readable interface name is reported as "unknown".
  s.device_name = [](const device::TunDevicePtr& d) { return d->interface_name().value_or("unknown"); };
  s.apply = netconfig::apply_windows_netconfig;
  s.start_pump = [clock](Session session, std::shared_ptr<platform::UdpSocket> socket,
                         device::TunDevicePtr device) -> Result<std::unique_ptr<TunnelBackend>> {
    auto p = TL_TRY(tunnel::start_pump(std::move(session), std::move(socket), std::move(device), clock));
    return std::make_unique<PumpBackend>(std::move(p));
  };
  s.rollback = netconfig::rollback;
  return s;
}

OpenVpnTunnel::~OpenVpnTunnel() { stop(); }

// Healthy for as long as the backend reports no failure.
bool OpenVpnTunnel::is_healthy() const { return !backend().failure(); }

void OpenVpnTunnel::stop() {
  // begin_stop decides which call does the work, so an explicit stop followed by the destructor
  // stops and rolls back once.
  if (!begin_stop()) return;
  backend().stop();
  roll_back();
  lg().info("openvpn: stopped");
}

Result<std::unique_ptr<OpenVpnTunnel>> start_openvpn_tunnel(OpenVpnProfile profile, bool without_network_changes,
                                                            const OpenVpnSteps& steps) {
  const net::SocketAddrV4 endpoint = TL_TRY(steps.select_remote(profile));
  lg().info("openvpn: connecting to {}", endpoint.to_string());
  const std::uint16_t mtu = profile.tun_mtu.value_or(device::kDefaultTunMtu);

  // One attempt on a fresh socket; a server that refuses the client's
  // options string gets one more, without it.
  auto attempt = [&](bool send_options) -> Result<std::pair<std::shared_ptr<platform::UdpSocket>, Session>> {
    auto socket = TL_TRY(steps.open_socket(endpoint));
    auto session = TL_TRY(steps.negotiate(profile, mtu, send_options, *socket));
    return std::pair{std::move(socket), std::move(session)};
  };
  // Only a retryable auth failure earns the second attempt, which runs on a new socket without the
  // options string. Any other error is returned as it is.
  auto negotiated = attempt(true);
  if (!negotiated) {
    const openvpn::SessionError* e = openvpn::as_session_error(negotiated.error());
    if (!e || e->kind != openvpn::SessionError::Kind::AuthFailedRetryable) return fail(std::move(negotiated.error()));
    lg().warn("openvpn: the server rejected the client options string; retrying without it");
    negotiated = attempt(false);
    if (!negotiated) return fail(std::move(negotiated.error()));
  }
  auto& [socket, session] = *negotiated;
  // The default negotiate returns only once settings exist, so dereferencing here relies on that
  // step.
  const openvpn::NegotiatedSettings& settings = *session.settings();
  lg().info("openvpn: negotiated {} / framing {} / peer-id {} / mtu {}", openvpn::openvpn_name(settings.cipher),
            dbg(settings.framing), dbg(settings.options.peer_id), settings.mtu);

  auto plan = TL_TRY(plan_from_pushed_settings(profile, session, endpoint));
  auto device = TL_TRY(steps.open_tun({.addresses = plan.addresses, .mtu = plan.mtu, .peer = plan.peer}));
  std::string name = steps.device_name(device);
  std::optional<netconfig::Restorer> restorer;
  // With network changes disabled no restorer exists, so neither the failure path nor the tunnel
  // will roll anything back.
  if (!without_network_changes) {
    // On failure the device and the socket are closed as they go out of
    // scope.
    restorer.emplace(TL_TRY_CTX(steps.apply(plan, name), "applying routes/DNS for the OpenVPN tunnel"));
  }
  auto pump = steps.start_pump(std::move(session), std::move(socket), std::move(device));
  if (!pump) {
    // The device and the socket went with the failed pump.
    if (restorer) steps.rollback(*restorer);
    return fail(std::move(pump.error()).context("starting the OpenVPN pump threads"));
  }
  // The tunnel keeps the restorer and the rollback step so that stop() can undo the applied plan.
  return std::make_unique<OpenVpnTunnel>(std::move(restorer), std::move(name), std::move(*pump), steps.rollback);
}

void stop_openvpn_tunnel(std::unique_ptr<OpenVpnTunnel> tunnel) {
  // A null tunnel is accepted and ignored.
  if (tunnel) tunnel->stop();
}

}  // namespace tarnlink::tunnel
