/*
 * Runs WireGuard starts and stops through a replaceable WgSteps table, taking one of two paths
 * picked by choose_backend. The kernel path configures the WireGuardNT adapter, applies the
 * network plan if asked, then sets the adapter up. The userspace path resolves the endpoint, opens
 * the TUN device and the pump's socket, applies the plan if asked, then starts the pump. Both wrap
 * what runs in a TunnelBackend, so WgTunnel's health check and stop treat them alike, and a
 * failure after the plan was applied rolls it back through its journal.
 */
#include "tunnel/wireguard.hpp"

#include "log/log.hpp"
#include "base/text.hpp"
#include "netconfig/apply.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "tunnel/nt.hpp"
#include "tunnel/wireguard_pump.hpp"

namespace tarnlink::tunnel {

namespace {

spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_core::tunnel");
  return l;
}

class NtBackend final : public TunnelBackend {
 public:
  explicit NtBackend(NtTunnel t) : tunnel_(std::move(t)) {}
  TunnelStats stats() const override { return nt_stats(tunnel_); }
  // The kernel adapter reports no failure, so for it is_healthy rests on the handshake age alone.
  std::optional<std::string> failure() const override { return std::nullopt; }
  void stop() override { nt_down(std::move(tunnel_)); }

 private:
  NtTunnel tunnel_;
};

class NtAdapter final : public WgKernelAdapter {
 public:
  explicit NtAdapter(NtTunnel t) : tunnel_(std::move(t)) {}
  net::SocketAddrV4 endpoint() const override { return tunnel_->endpoint(); }
  // If nt_up fails, the tunnel stays in tunnel_ and the adapter stays with the caller; on success
  // it moves into the backend and this adapter holds nothing.
  Result<std::unique_ptr<TunnelBackend>> up() override {
    TL_TRY(nt_up(*tunnel_));
    auto backend = std::make_unique<NtBackend>(std::move(*tunnel_));
    tunnel_.reset();
    return backend;
  }

 private:
  std::optional<NtTunnel> tunnel_;
};

class PumpBackend final : public TunnelBackend {
 public:
  explicit PumpBackend(WgPump p) : pump_(std::move(p)) {}
  // After stop, pump_ is empty: stats read as zero and failure as none.
  TunnelStats stats() const override { return pump_ ? pump_stats(*pump_) : TunnelStats{}; }
  std::optional<std::string> failure() const override {
    return pump_ ? pump_failure(*pump_) : std::nullopt;
  }
  void stop() override {
    // Expects pump_ to still hold the pump; WgTunnel's begin_stop keeps this call to once.
    stop_pump(std::move(*pump_));
    pump_.reset();
  }

 private:
  std::optional<WgPump> pump_;
};

}  // namespace

WgBackend choose_backend() {
  // The environment override is checked first, so it wins even when the driver library is present.
  if (platform::get_env("TARNLINK_BACKEND") == kUserspaceBackendName) return WgBackend::Userspace;
  if (platform::is_regular_file(wireguard_dll_path())) return WgBackend::Kernel;
  lg().warn(
      "tunnel: wireguard.dll not found beside the helper \u2014 falling back to the userspace pump (run "
      "scripts/download-wireguard-nt.ps1 and rebuild)");
  return WgBackend::Userspace;
}

netconfig::NetworkPlan plan_from_wireguard(const wgconf::WgConfig& config, net::SocketAddr endpoint) {
  netconfig::NetworkPlan plan;
  plan.addresses = config.addresses;
  plan.dns = config.dns;
  for (const auto& n : config.allowed_ips) {
    if (n.prefix_len() != 0) plan.routes.push_back(n);
  }
  plan.endpoint = endpoint;
  plan.mtu = config.mtu;
  plan.full_tunnel = config.allowed_ips.empty();
  for (const auto& n : config.allowed_ips) {
    if (n.is_v4() && n.prefix_len() == 0) plan.full_tunnel = true;
  }
  return plan;
}

WgSteps default_wg_steps() {
  WgSteps s;
  s.choose_backend = choose_backend;
  s.nt_configure = [](const wgconf::WgConfig& c) -> Result<std::unique_ptr<WgKernelAdapter>> {
    auto t = TL_TRY(nt_configure(c, device::kTunAdapterName));
    return std::make_unique<NtAdapter>(std::move(t));
  };
  s.resolve_endpoint = device::resolve_endpoint_v4;
  s.open_tun = device::open_tun_device;
  s.device_name = [](const device::TunDevicePtr& d) { return d->interface_name().value_or("unknown"); };
  s.open_pump_socket = open_pump_socket;
  s.start_pump = [](const wgconf::WgConfig& c, device::TunDevicePtr d,
                    PumpSocket socket) -> Result<std::unique_ptr<TunnelBackend>> {
    auto p = TL_TRY(start_pump(c, std::move(d), std::move(socket)));
    return std::make_unique<PumpBackend>(std::move(p));
  };
  s.apply = netconfig::apply_windows_netconfig;
  s.rollback = netconfig::rollback;
  return s;
}

bool wg_healthy(const TunnelStats& stats) {
  // For example, a handshake 179 s old is healthy, one 180 s old is not, and no handshake yet is
  // not.
  return stats.last_handshake && *stats.last_handshake < std::chrono::seconds(180);
}

WgTunnel::~WgTunnel() { stop(); }

bool WgTunnel::is_healthy() const {
  // A data path that ended is not a working tunnel, whatever the handshake
  // age says.
  return !backend().failure() && wg_healthy(backend().stats());
}

void WgTunnel::stop() {
  if (!begin_stop()) return;
  // The roll-back comes first, while the adapter and its routes and DNS are still there; the
  // backend stops after it.
  roll_back();
  backend().stop();
}

namespace {

Result<std::unique_ptr<WgTunnel>> start(const wgconf::WgConfig& original, const WgSteps& steps, bool with_network) {
  // Everything after this, plan and pump alike, uses the IPv4-only config.
  const wgconf::WgConfig config = wgconf::ipv4_only_config(original);
  const WgBackend backend = steps.choose_backend();

  if (backend == WgBackend::Kernel) {
    auto adapter = TL_TRY(steps.nt_configure(config));
    std::optional<netconfig::Restorer> restorer;
    if (with_network) {
      // The kernel path takes its endpoint from the configured adapter instead of resolving one
      // here.
      auto plan = plan_from_wireguard(config, adapter->endpoint());
      // On failure the adapter is closed as it goes out of scope.
      restorer.emplace(TL_TRY_CTX(steps.apply(plan, device::kTunAdapterName), "applying routes/DNS"));
    }
    auto running = adapter->up();
    if (!running) {
      // The adapter is closed as it goes out of scope, so only the applied plan needs undoing.
      if (restorer) steps.rollback(*restorer);
      return fail(std::move(running.error()));
    }
    return std::make_unique<WgTunnel>(std::move(restorer), std::string(device::kTunAdapterName), std::move(*running),
                                      steps.rollback);
  }

  // The endpoint is resolved before any route or DNS change, as the log line records.
  auto resolved = TL_TRY(steps.resolve_endpoint(config.endpoint));
  lg().info("tunnel: resolved WireGuard endpoint {} to {} before route/DNS changes", config.endpoint,
            resolved.to_string());
  auto plan = plan_from_wireguard(config, resolved);
  auto device = TL_TRY(steps.open_tun({.addresses = plan.addresses, .mtu = plan.mtu, .peer = plan.peer}));
  std::string name = steps.device_name(device);
  // The pump's socket is opened and pinned to the physical interface before
  // the plan moves the default route into the tunnel. The pump, and with it
  // the first datagram, starts only once the plan is in place.
  auto socket = TL_TRY_CTX(steps.open_pump_socket(plan.endpoint), "starting packet pump");
  std::optional<netconfig::Restorer> restorer;
  if (with_network) {
    // On failure the socket and the device are closed as they go out of scope.
    restorer.emplace(TL_TRY_CTX(steps.apply(plan, name), "applying routes/DNS"));
  }
  auto pump = steps.start_pump(config, std::move(device), std::move(socket));
  if (!pump) {
    // The device and the socket went with the failed pump.
    if (restorer) steps.rollback(*restorer);
    return fail(std::move(pump.error()).context("starting packet pump"));
  }
  // The tunnel takes the same rollback step, so its stop undoes the plan the same way a failed
  // start does.
  return std::make_unique<WgTunnel>(std::move(restorer), std::move(name), std::move(*pump), steps.rollback);
}

}  // namespace

Result<std::unique_ptr<WgTunnel>> start_wireguard(const wgconf::WgConfig& config, const WgSteps& steps) {
  return start(config, steps, false);
}

Result<std::unique_ptr<WgTunnel>> start_wireguard_with_network(const wgconf::WgConfig& config, const WgSteps& steps) {
  return start(config, steps, true);
}

void stop_wireguard(std::unique_ptr<WgTunnel> tunnel) {
  // An empty pointer is ignored; otherwise the destructor's stop then does nothing.
  if (tunnel) tunnel->stop();
}

}  // namespace tarnlink::tunnel
