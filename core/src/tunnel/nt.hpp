// The kernel backend: a WireGuard tunnel run by the WireGuardNT driver,
// reached through its library loaded at run time from the executable's
// folder. The file is named "wireguard.dll" on every platform (on Linux it
// is a shared object under that name; the tests build a stand-in there).
//
// Order of use: nt_configure (adapter created, configured and addressed,
// left down), then the caller applies its network plan, nt_up, and at the
// end nt_down. nt_stats reads the driver's counters meanwhile.
//
// Configuring and bringing up return `Result<T>`; a failed `nt_configure`
// closes the adapter, a failed `nt_up` leaves it to the caller's `nt_down`.
// Bringing down and reading statistics cannot fail.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "crypto/memory.hpp"
#include "tunnel/runtime.hpp"
#include "wgconf/wgconf.hpp"

namespace tarnlink::tunnel {

inline constexpr std::string_view kWireGuardDllName = "wireguard.dll";
inline constexpr std::string_view kNtPoolName = "Tarnlink";
inline constexpr uint16_t kNtDefaultKeepalive = 25;

// The driver library with its six functions resolved.
class NtDriver;

// One configured adapter. Destroying it closes the adapter; the library is
// released with its last holder.
class NtTunnel {
 public:
  NtTunnel(NtTunnel&& o) noexcept;
  NtTunnel& operator=(NtTunnel&&) = delete;
  NtTunnel(const NtTunnel&) = delete;
  ~NtTunnel();

  const net::SocketAddrV4& endpoint() const { return endpoint_; }

 private:
  friend Result<NtTunnel> nt_configure(const wgconf::WgConfig&, std::string_view);
  friend Result<void> nt_up(NtTunnel&);
  friend void nt_down(NtTunnel&&);
  friend TunnelStats nt_stats(const NtTunnel&);
  NtTunnel(net::SocketAddrV4 endpoint, std::shared_ptr<NtDriver> driver, void* adapter);
  void close();

  net::SocketAddrV4 endpoint_;
  std::shared_ptr<NtDriver> driver_;
  void* adapter_ = nullptr;
  mutable std::atomic<bool> stats_failing_{false};
};

// The executable's path with its file name replaced by "wireguard.dll", or
// the bare name when the executable's path cannot be read.
std::filesystem::path wireguard_dll_path();

// Creates the adapter `adapter_name`, hands it the interface and peer
// configuration and sets its IPv4 address, MTU and metric; the adapter is
// left down. `config` is the IPv4-only copy. Any failure after the adapter
// exists closes it.
Result<NtTunnel> nt_configure(const wgconf::WgConfig& config, std::string_view adapter_name);
Result<void> nt_up(NtTunnel& tunnel);
// Takes the adapter down and closes it; never fails.
void nt_down(NtTunnel&& tunnel);
// The first peer's counters and handshake age; zeros without a peer.
TunnelStats nt_stats(const NtTunnel& tunnel);

// The configuration bytes handed to the driver: the interface with the
// private key and one peer replacing all others. Wiped when released.
crypto::SecretBuffer build_nt_configuration(const wgconf::WgConfig& config, net::SocketAddrV4 endpoint);

// Reads the first peer's statistics from configuration bytes of the driver;
// `now` is a wall-clock reading (`Clock::wall()`). Nullopt when the bytes
// are too short.
std::optional<TunnelStats> read_nt_stats(std::span<const uint8_t> bytes, Duration now);

// A prefix length as a dotted-decimal mask (24 -> "255.255.255.0").
std::string prefix_to_mask(uint8_t prefix_len);

}  // namespace tarnlink::tunnel
