// The set-up shared by the pump's interop test and its throughput
// benchmark: two namespaces joined by a veth pair (10.231.0.1/24 in "a",
// 10.231.0.2/24 in "b"), the server's tunnel address 10.232.0.1 in "a", and
// our side, 10.232.0.2/24, started in "b" the way the tunnel handle does it:
// endpoint, network plan, TUN device, pump.
#pragma once

#include <cstdint>
#include <string>

#include "wireguard_go.hpp"
#include "device/device.hpp"
#include "tunnel/wireguard_pump.hpp"
#include "tunnel/wireguard.hpp"
#include "wgengine/noise.hpp"

namespace tarnlink::testing::pump_rig {

inline constexpr const char* kOuterA = "10.231.0.1";
inline constexpr const char* kOuterB = "10.231.0.2";
inline constexpr const char* kInnerA = "10.232.0.1";
inline constexpr const char* kInnerB = "10.232.0.2";
inline constexpr uint16_t kServerPort = 51820;

// Our side's configuration: address 10.232.0.2/24, the server at
// 10.231.0.1:51820 with AllowedIPs 10.232.0.0/24.
inline wgconf::WgConfig client_config(const wg::Key& private_key, const wg::Key& server_public) {
  wgconf::WgConfig config;
  config.private_key = wgconf::SecretKey(private_key.data());
  config.public_key = server_public;
  config.addresses = {*net::IpNet::parse(std::string(kInnerB) + "/24")};
  config.allowed_ips = {*net::IpNet::parse(std::string(kInnerA) + "/24")};
  config.endpoint = std::string(kOuterA) + ":" + std::to_string(kServerPort);
  return config;
}

// Opens the TUN device and starts the pump, both inside namespace `ns`;
// the pump's threads stay there.
inline Result<tunnel::WgPump> start_pump_in(const std::string& ns, const wgconf::WgConfig& config) {
  EnterNetns inside(ns);
  if (!inside.ok()) return fail("cannot enter " + ns);
  auto endpoint = TL_TRY(device::resolve_endpoint_v4(config.endpoint));
  const auto plan = tunnel::plan_from_wireguard(config, endpoint);
  auto device = TL_TRY(device::open_tun_device({.addresses = plan.addresses, .mtu = plan.mtu, .peer = plan.peer}));
  auto socket = TL_TRY(tunnel::open_pump_socket(plan.endpoint));
  return tunnel::start_pump(config, std::move(device), std::move(socket));
}

}  // namespace tarnlink::testing::pump_rig
