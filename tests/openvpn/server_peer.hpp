// The scripted OpenVPN server on 127.0.0.1, answering on a thread of its
// own: the peer of the tests that bring the OpenVPN tunnel up in process.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "openvpn/scripted_server.hpp"
#include "platform/udp.hpp"

namespace tarnlink::openvpn::testing {

// The scripted server on 127.0.0.1, answering on a thread of its own.
class ServerPeer {
 public:
  ServerPeer() : server_(std::make_shared<FakeClock>(), options()) {
    using namespace std::chrono_literals;
    auto s = platform::UdpSocket::create_v4();
    if (!s) return;
    socket_.emplace(std::move(*s));
    if (!socket_->bind({net::Ipv4Addr(127, 0, 0, 1), 0}) || !socket_->set_recv_timeout(20ms)) return;
    address_ = *socket_->local_address();
    thread_ = std::thread([this] { run(); });
  }
  ~ServerPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return thread_.joinable(); }
  std::uint16_t port() const { return address_.port; }

  // Sends `datagram` to the client as it is, or sealed under key 0.
  bool send_raw(const std::vector<std::uint8_t>& datagram) {
    std::optional<net::SocketAddrV4> to;
    {
      std::lock_guard lock(mutex_);
      to = client_;
    }
    return to && socket_->send_to(datagram, *to).has_value();
  }
  bool send_packet(const std::vector<std::uint8_t>& packet) {
    std::vector<std::uint8_t> d;
    {
      std::lock_guard lock(mutex_);
      d = server_.seal(0, packet);
    }
    return send_raw(d);
  }

  // Waits at most `limit` for `pred` on the server's state.
  template <typename Pred>
  bool until(std::chrono::milliseconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (pred(server_)) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  static ScriptedServer::Options options() {
    ScriptedServer::Options o;
    o.digest = Digest::Sha256;
    o.push_replies = {"PUSH_REPLY,topology subnet,route-gateway 10.8.0.1,ifconfig 10.8.0.6 255.255.255.0,peer-id 3,cipher AES-256-GCM"};
    return o;
  }

  void run() {
    std::vector<std::uint8_t> buf(8192);
    while (!stop_) {
      auto got = socket_->recv_from(buf);
      if (!got) continue;
      Datagrams out;
      {
        std::lock_guard lock(mutex_);
        client_ = got->from;
        out = server_.receive({std::vector<std::uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(got->size))});
      }
      for (const auto& d : out) (void)socket_->send_to(d, got->from);
    }
  }

  std::mutex mutex_;
  ScriptedServer server_;
  std::optional<net::SocketAddrV4> client_;
  std::optional<platform::UdpSocket> socket_;
  net::SocketAddrV4 address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};


// A profile for the tunnel against `peer`.
inline OpenVpnProfile server_peer_profile(const ServerPeer& peer) {
  OpenVpnProfile p;
  p.ca = server_pki().ca.cert_pem();
  p.remotes.push_back(Remote{"127.0.0.1", peer.port(), Transport::Udp});
  p.cipher = Cipher::Aes256Gcm;
  p.digest = Digest::Sha256;
  return p;
}

}  // namespace tarnlink::openvpn::testing
