// WireGuard tunnels: the choice of backend (the kernel driver or the
// userspace engine), the network plan of a configuration, and the start and
// stop orders around the network changes.
//
// The steps a start takes (configure the kernel adapter, resolve, open the
// TUN device, open the pump's socket, apply the plan, start the pump, roll
// back) are reached
// through `WgSteps`, so that the orders and their roll-backs can be checked
// with stand-ins; `default_wg_steps()` gives the real ones.
//
// Starting returns `Result<T>` and rolls back the steps taken before the
// failure; once running, health is polled (`is_healthy`), and stopping cannot
// fail.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/device.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig/plan.hpp"
#include "tunnel/runtime.hpp"
#include "tunnel/wireguard_pump.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::tunnel {

// The value of TARNLINK_BACKEND that forces the userspace engine.
inline constexpr std::string_view kUserspaceBackendName = "tarngine";

enum class WgBackend { Kernel, Userspace };

// Userspace when TARNLINK_BACKEND names the engine or the driver library is
// missing (with a warning); otherwise Kernel.
WgBackend choose_backend();

netconfig::NetworkPlan plan_from_wireguard(const wgconf::WgConfig& config, net::SocketAddr endpoint);

// A kernel adapter configured but not yet up. Destroying it closes it.
class WgKernelAdapter {
 public:
  virtual ~WgKernelAdapter() = default;
  virtual net::SocketAddrV4 endpoint() const = 0;
  // Sets the adapter up and hands it over as the running backend; on
  // failure the adapter stays with the caller.
  virtual Result<std::unique_ptr<TunnelBackend>> up() = 0;
};

struct WgSteps {
  std::function<WgBackend()> choose_backend;
  std::function<Result<std::unique_ptr<WgKernelAdapter>>(const wgconf::WgConfig&)> nt_configure;
  std::function<Result<net::SocketAddrV4>(std::string_view endpoint)> resolve_endpoint;
  std::function<Result<device::TunDevicePtr>(const device::TunPlan&)> open_tun;
  // The device's interface name, or "unknown".
  std::function<std::string(const device::TunDevicePtr&)> device_name;
  // Opens, pins and connects the pump's socket; sends nothing.
  std::function<Result<PumpSocket>(net::SocketAddr endpoint)> open_pump_socket;
  // Starts the pump on that socket: the first datagram leaves here.
  std::function<Result<std::unique_ptr<TunnelBackend>>(const wgconf::WgConfig&, device::TunDevicePtr, PumpSocket)>
      start_pump;
  std::function<Result<netconfig::Restorer>(const netconfig::NetworkPlan&, std::string_view alias)> apply;
  std::function<void(netconfig::Restorer&)> rollback;
};

WgSteps default_wg_steps();

// A running WireGuard tunnel.
class WgTunnel final : public RuntimeTunnel {
 public:
  using RuntimeTunnel::RuntimeTunnel;
  ~WgTunnel() override;

  TunnelKind kind() const override { return TunnelKind::WireGuard; }
  // No failure, and a handshake younger than 180 s.
  bool is_healthy() const override;
  // Network changes first, then the backend.
  void stop() override;
};

// A handshake younger than 180 s.
bool wg_healthy(const TunnelStats& stats);

// Starts without any network change.
Result<std::unique_ptr<WgTunnel>> start_wireguard(const wgconf::WgConfig& config, const WgSteps& steps);
// Starts and applies the plan's routes, DNS and kill switch.
Result<std::unique_ptr<WgTunnel>> start_wireguard_with_network(const wgconf::WgConfig& config, const WgSteps& steps);
void stop_wireguard(std::unique_ptr<WgTunnel> tunnel);

}  // namespace tarnlink::tunnel
