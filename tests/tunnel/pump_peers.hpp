// The two pumps, each against an in-process peer of its protocol on
// loopback, for the cases that both must pass alike: the WireGuard pump
// against an engine session the test drives, the OpenVPN pump against the
// scripted server. `PumpUnderTest` shows either through what both offer;
// the tables of pumps_test.cpp and health_test.cpp run each case against
// both. A pump is brought up in the namespace the calling thread is in,
// with the runtime's TUN device.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "device/device.hpp"
#include "openvpn_pump_support.hpp"
#include "platform/udp.hpp"
#include "tunnel/openvpn_pump.hpp"
#include "tunnel/wireguard_pump.hpp"
#include "wgengine/engine.hpp"

namespace tarnlink::testing {

using namespace std::chrono_literals;

// Runs `f` on its own thread and answers whether it finished within
// `limit`; a hang guard, not a speed test.
template <typename F>
bool finishes_within(std::chrono::seconds limit, F f) {
  auto done = std::async(std::launch::async, std::move(f));
  const bool ok = done.wait_for(limit) == std::future_status::ready;
  if (!ok) done.wait();
  return ok;
}

// A WireGuard peer on 127.0.0.1: an engine session on a UDP socket of its
// own, run by the test, and the configuration of our side towards it
// (10.233.0.2/24, AllowedIPs 10.233.0.0/24). Receives wait at most 200 ms.
class WireGuardPeer {
 public:
  static constexpr const char* kPeerInner = "10.233.0.1";
  static constexpr const char* kOurInner = "10.233.0.2";

  WireGuardPeer() {
    auto socket = platform::UdpSocket::create_v4();
    if (!socket) return;
    socket_ = std::move(*socket);
    if (!socket_.bind({net::Ipv4Addr(127, 0, 0, 1), 0}) || !socket_.set_recv_timeout(200ms)) return;
    address_ = *socket_.local_address();

    const wg::Key our_private = wg::x25519_generate(), peer_private = wg::x25519_generate();
    wg::Key our_public, peer_public;
    if (!wg::x25519_public(our_private, our_public) || !wg::x25519_public(peer_private, peer_public)) return;
    config_.private_key = wgconf::SecretKey(our_private.data());
    config_.public_key = peer_public;
    config_.addresses = {*net::IpNet::parse("10.233.0.2/24")};
    config_.allowed_ips = {*net::IpNet::parse("10.233.0.0/24")};
    config_.endpoint = address_.to_string();
    wg::SessionConfig peer_config;
    peer_config.static_private = peer_private;
    peer_config.peer_public = our_public;
    auto session = wg::Session::create(peer_config);
    if (session) session_ = std::move(*session);
  }

  bool ok() const { return session_ != nullptr; }
  // Our side's configuration.
  const wgconf::WgConfig& config() const { return config_; }
  const net::SocketAddrV4& address() const { return address_; }
  platform::UdpSocket& socket() { return socket_; }
  // Where the pump's last datagram came from.
  const net::SocketAddrV4& pump_address() const { return pump_address_; }
  const wg::Session& session() const { return *session_; }

  // Receives one datagram from the pump and sends back what the engine
  // produces; answers the packet it opened, if any.
  std::optional<std::span<std::uint8_t>> step() {
    auto got = socket_.recv_from(in_);
    if (!got) return std::nullopt;
    pump_address_ = got->from;
    wg::Outcome r = session_->decapsulate(std::span(in_).first(got->size), out_);
    if (r && r->action == wg::Action::WriteToTunnelV4) return r->data;
    while (r && r->action == wg::Action::WriteToNetwork) {
      (void)socket_.send_to(r->data, pump_address_);
      r = session_->decapsulate({}, out_);
    }
    return std::nullopt;
  }

  // Runs the peer for at most `limit` until an opened packet satisfies `want`.
  template <typename Pred>
  bool until(std::chrono::milliseconds limit, Pred want) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto p = step(); p && want(std::span<const std::uint8_t>(*p))) return true;
    }
    return false;
  }

  // Answers the pump's first initiation until its keepalive confirms the
  // session (5 s at most).
  bool handshake() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!session_->stats().since_last_handshake && std::chrono::steady_clock::now() < end) step();
    return session_->stats().since_last_handshake.has_value();
  }

  // Seals `packet` and sends it to the pump.
  bool send(std::span<const std::uint8_t> packet) {
    std::array<std::uint8_t, wg::kMaxDatagram> out{};
    wg::Outcome r = session_->encapsulate(packet, out);
    return r && r->action == wg::Action::WriteToNetwork && send_raw(r->data);
  }
  bool send_raw(std::span<const std::uint8_t> datagram) { return socket_.send_to(datagram, pump_address_).has_value(); }

 private:
  platform::UdpSocket socket_;
  net::SocketAddrV4 address_, pump_address_;
  wgconf::WgConfig config_;
  std::unique_ptr<wg::Session> session_;
  std::array<std::uint8_t, wg::kMaxDatagram> in_{}, out_{};
};

// A pump of one protocol with its peer, seen through what both offer.
class PumpUnderTest {
 public:
  using Take = std::function<bool(std::span<const std::uint8_t>)>;
  virtual ~PumpUnderTest() = default;

  // Opens the TUN device and starts the pump on it, as the runtime does;
  // `hook` as `detail::start_pump_with` takes it.
  virtual Result<void> start(const device::PumpThreadHook& hook = {}) = 0;
  // Waits (bounded) until the tunnel carries data: WireGuard's first
  // handshake; an OpenVPN pump starts on an established session.
  virtual bool carrying() = 0;
  // The peer seals `packet` and sends it to the pump.
  virtual bool send(std::span<const std::uint8_t> packet) = 0;
  // The peer sends `datagram` as it is.
  virtual bool send_raw(std::span<const std::uint8_t> datagram) = 0;
  // `length` bytes that begin as the protocol's data datagrams do.
  virtual std::vector<std::uint8_t> data_datagram(std::size_t length) const = 0;
  // Runs the peer for at most `limit`, handing `take` each packet it
  // opens, until `take` answers true.
  virtual bool until(std::chrono::milliseconds limit, const Take& take) = 0;

  // The pump's socket, shared with it; only after a start.
  platform::UdpSocket& socket() const { return *socket_; }

  virtual tunnel::TunnelStats stats() const = 0;
  // Nothing before the start.
  virtual std::optional<std::string> failure() const = 0;
  bool healthy() const { return running() && !failure(); }
  // Datagrams from the peer that the pump dropped, those too long for its
  // receive buffer among them.
  virtual std::uint64_t dropped_datagrams() const = 0;
  // Packets from the TUN device that the pump could not seal.
  virtual std::uint64_t unsealed_packets() const = 0;

  // Stops the pump, then lets it go.
  virtual void stop() = 0;
  // Lets the pump go without stopping it first.
  virtual void drop() = 0;

  // The names of the pump's threads in start order; how the failure of a
  // TUN read begins.
  virtual std::vector<std::string> threads() const = 0;
  virtual std::string tun_read_failure() const = 0;
  // The inner addresses: ours (the TUN device's) and the peer's.
  virtual const char* our_inner() const = 0;
  virtual const char* peer_inner() const = 0;

 protected:
  virtual bool running() const = 0;

  std::shared_ptr<platform::UdpSocket> socket_;
};

class WireGuardPumpUnderTest final : public PumpUnderTest {
 public:
  Result<void> start(const device::PumpThreadHook& hook) override {
    if (!peer_.ok()) return fail("no WireGuard peer");
    device::TunPlan plan;
    plan.addresses = peer_.config().addresses;
    auto device = TL_TRY(device::open_tun_device(plan));
    auto socket = TL_TRY(tunnel::open_pump_socket(net::SocketAddr(peer_.address())));
    socket_ = socket.socket;
    pump_.emplace(TL_TRY(tunnel::detail::start_pump_with(peer_.config(), std::move(device), std::move(socket), hook)));
    return {};
  }
  bool carrying() override { return peer_.handshake(); }
  bool send(std::span<const std::uint8_t> packet) override { return peer_.send(packet); }
  bool send_raw(std::span<const std::uint8_t> datagram) override { return peer_.send_raw(datagram); }
  std::vector<std::uint8_t> data_datagram(std::size_t length) const override {
    std::vector<std::uint8_t> d(length, 0);
    d[0] = 4;  // transport data
    return d;
  }
  bool until(std::chrono::milliseconds limit, const Take& take) override { return peer_.until(limit, take); }

  tunnel::TunnelStats stats() const override { return pump_ ? pump_stats(*pump_) : tunnel::TunnelStats{}; }
  std::optional<std::string> failure() const override { return pump_ ? pump_failure(*pump_) : std::nullopt; }
  std::uint64_t dropped_datagrams() const override { return pump_->counters().decap_errors.load(); }
  std::uint64_t unsealed_packets() const override { return pump_->encap_errors(); }

  void stop() override {
    if (pump_) stop_pump(std::move(*pump_));
    pump_.reset();
  }
  void drop() override { pump_.reset(); }

  std::vector<std::string> threads() const override { return {"tlnk-tun2udp", "tlnk-udp2tun", "tlnk-timers"}; }
  std::string tun_read_failure() const override { return "tun read error: "; }
  const char* our_inner() const override { return WireGuardPeer::kOurInner; }
  const char* peer_inner() const override { return WireGuardPeer::kPeerInner; }

 private:
  bool running() const override { return pump_.has_value(); }

  WireGuardPeer peer_;
  std::optional<tunnel::WgPump> pump_;
};

class OpenVpnPumpUnderTest final : public PumpUnderTest {
 public:
  Result<void> start(const device::PumpThreadHook& hook) override {
    if (!peer_.ok()) return fail("no scripted server");
    pump_.emplace(TL_TRY(start_openvpn_pump_against(peer_, hook, &socket_)));
    return {};
  }
  bool carrying() override { return pump_.has_value(); }
  bool send(std::span<const std::uint8_t> packet) override {
    return peer_.send_packet(std::vector<std::uint8_t>(packet.begin(), packet.end()));
  }
  bool send_raw(std::span<const std::uint8_t> datagram) override {
    return peer_.send_raw(std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
  }
  std::vector<std::uint8_t> data_datagram(std::size_t length) const override {
    std::vector<std::uint8_t> d(length, 0xA5);
    d[0] = 0x48;  // data, version 2, key 0
    return d;
  }
  bool until(std::chrono::milliseconds limit, const Take& take) override {
    return peer_.until(limit, [&](const openvpn::testing::ScriptedServer& s) {
      while (seen_ < s.delivered.size()) {
        if (take(s.delivered[seen_++])) return true;
      }
      return false;
    });
  }

  tunnel::TunnelStats stats() const override { return pump_ ? pump_stats(*pump_) : tunnel::TunnelStats{}; }
  std::optional<std::string> failure() const override { return pump_ ? pump_failure(*pump_) : std::nullopt; }
  std::uint64_t dropped_datagrams() const override {
    return pump_->counters().oversized.load() +
           pump_->read_session([](const openvpn::Session& s) { return s.live_key_counters().dropped; });
  }
  std::uint64_t unsealed_packets() const override { return pump_->counters().unencryptable.load(); }

  void stop() override {
    if (pump_) stop_pump(*pump_);
    pump_.reset();
  }
  void drop() override { pump_.reset(); }

  std::vector<std::string> threads() const override {
    return {"tlnk-ovpn-tun2udp", "tlnk-ovpn-udp2tun", "tlnk-ovpn-timers"};
  }
  std::string tun_read_failure() const override { return "tun read failed: "; }
  // What the scripted server pushes, and its side of the subnet.
  const char* our_inner() const override { return "10.8.0.6"; }
  const char* peer_inner() const override { return "10.8.0.1"; }

 private:
  bool running() const override { return pump_.has_value(); }

  openvpn::testing::ServerPeer peer_;
  std::optional<tunnel::OpenVpnPump> pump_;
  std::size_t seen_ = 0;  // packets of the server's `delivered` handed on
};

// A row of a table run against both pumps.
struct PumpProtocol {
  const char* name;
  std::function<std::unique_ptr<PumpUnderTest>()> make;
};

inline void PrintTo(const PumpProtocol& p, std::ostream* os) { *os << p.name; }

inline const PumpProtocol kWireGuardPump{"WireGuard",
                                         [] { return std::unique_ptr<PumpUnderTest>(new WireGuardPumpUnderTest); }};
inline const PumpProtocol kOpenVpnPump{"OpenVpn",
                                       [] { return std::unique_ptr<PumpUnderTest>(new OpenVpnPumpUnderTest); }};

}  // namespace tarnlink::testing
