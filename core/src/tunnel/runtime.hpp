// What every tunnel runtime keeps to, and where the two differ by design.
//
// The two runtimes are written in one form, file for file:
//   wireguard.hpp       openvpn.hpp        the bring-up through a table of
//                                          steps (`WgSteps`, `OpenVpnSteps`,
//                                          which tests replace with
//                                          stand-ins), the network plan, the
//                                          running tunnel (a `RuntimeTunnel`)
//                                          and its stop;
//   wireguard_pump.hpp  openvpn_pump.hpp   the pump: three packet threads on
//                                          the packet pump of
//                                          device/packet_pump.hpp, the
//                                          running pump object and its
//                                          statistics;
//   nt.hpp                                 WireGuard's other backend, the
//                                          WireGuardNT kernel driver.
// The handle the front end holds (tunnel.hpp) sees a running tunnel only
// through `TunnelImpl`.
//
// What both keep:
//   - A start either returns a fully running tunnel or fails with
//     everything it did undone: the device or adapter closed, the socket
//     closed, the network changes rolled back through their journal.
//   - The network changes (routes, DNS, kill switch) are applied through
//     the plan and held in a `netconfig::Restorer`; a tunnel started
//     without them holds none and its stop rolls nothing back.
//   - What carries the packets is a `TunnelBackend`: the kernel adapter or
//     the userspace WireGuard pump, or the OpenVPN pump. Its first failure
//     is the tunnel's `last_error()`: a data direction or the timers ended
//     while the tunnel ran (OpenVPN: its session failed too). The kernel
//     adapter has none.
//   - `stop()` runs once, never fails, and is also what destroying a
//     tunnel that was not stopped does.
//
// Where they differ by design:
//   - The stop order. WireGuard rolls the network changes back first and
//     then stops its backend: it has nothing to say to the server on the
//     way out, and the roll-back finds the adapter its routes and DNS name
//     still there. OpenVPN sends its exit notification first, then stops
//     its threads, then rolls back: the notification must reach the
//     server, through the route to it that the plan put in place, and it
//     is sent on the running session. Its TUN device stays open until the
//     roll-back is done, as WireGuard's adapter does.
//   - What healthy means. WireGuard: no failure, and a handshake younger
//     than 180 s: the handshake is its only sign of the peer, renewed every
//     two minutes while packets flow, so an older one means the peer has
//     not answered for a while. OpenVPN: no failure; its session watches
//     the server itself (the ping-restart limit) and fails when the server
//     falls silent, and every way its threads stop while the tunnel runs
//     records a failure too.
//   - What the statistics count; see `TunnelStats`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "netconfig/netconfig.hpp"

namespace tarnlink::tunnel {

struct TunnelStats {
  // Bytes sent. WireGuard: the engine's count, the IP packets it sealed
  // (userspace) or the driver's count (kernel). OpenVPN: the sealed data
  // datagrams handed to the socket towards the server, headers included,
  // counted before the send.
  uint64_t tx_bytes = 0;
  // Bytes received. WireGuard: the engine's or the driver's count of the IP
  // packets it opened. OpenVPN: the IP packets written to the TUN device.
  uint64_t rx_bytes = 0;
  // WireGuard: the age of the last handshake, nothing before the first.
  // OpenVPN: the age of the last authenticated inbound traffic (a data
  // packet that opened, a control datagram the session took); before any,
  // the time since the session was established.
  std::optional<std::chrono::nanoseconds> last_handshake;
};

enum class TunnelKind { WireGuard, OpenVpn };
// "WireGuard" or "OpenVPN", as messages show the protocol.
std::string_view display_name(TunnelKind k);

// What a running tunnel of either protocol offers. Each runtime's tunnel
// implements it; stopping happens in `stop`, which the owner calls once.
class TunnelImpl {
 public:
  virtual ~TunnelImpl() = default;
  virtual TunnelKind kind() const = 0;
  virtual const std::string& interface_name() const = 0;
  virtual std::optional<std::string> last_error() const = 0;
  virtual bool is_healthy() const = 0;
  virtual TunnelStats stats() const = 0;
  virtual void stop() = 0;
};

// What carries the packets of a running tunnel.
class TunnelBackend {
 public:
  virtual ~TunnelBackend() = default;
  virtual TunnelStats stats() const = 0;
  // What ended the data path, if anything did.
  virtual std::optional<std::string> failure() const = 0;
  // Ends the backend: the adapter goes down and is closed, or the pump's
  // threads are stopped and joined (OpenVPN: after its exit notification).
  // Called once.
  virtual void stop() = 0;
};

// A running tunnel of either runtime: its network changes, its interface
// and its backend. Each runtime's tunnel brings what differs: its kind,
// what healthy means and the stop order.
class RuntimeTunnel : public TunnelImpl {
 public:
  using Rollback = std::function<void(netconfig::Restorer&)>;
  RuntimeTunnel(std::optional<netconfig::Restorer> restorer, std::string interface_name,
                std::unique_ptr<TunnelBackend> backend, Rollback rollback);

  const std::string& interface_name() const override { return interface_; }
  std::optional<std::string> last_error() const override { return backend_->failure(); }
  TunnelStats stats() const override { return backend_->stats(); }
  bool has_restorer() const { return restorer_.has_value(); }

 protected:
  // True the first time only: a stop runs once.
  bool begin_stop();
  // Rolls the network changes back, if the tunnel holds any.
  void roll_back();
  TunnelBackend& backend() const { return *backend_; }

 private:
  std::optional<netconfig::Restorer> restorer_;
  std::string interface_;
  std::unique_ptr<TunnelBackend> backend_;
  Rollback rollback_;
  bool stopped_ = false;
};

}  // namespace tarnlink::tunnel
