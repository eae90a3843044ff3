// The one negotiation loop, which the runtime and the negotiation
// diagnostic both drive: against the scripted server on loopback it
// establishes the session and shows the caller every datagram; what the
// caller refuses never reaches the session, and a receive error ends the
// loop only when the caller says so.
#include <gtest/gtest.h>

#include "device/device_socket.hpp"
#include "openvpn/server_peer.hpp"
#include "tunnel/openvpn.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;

struct RecordingObserver final : NegotiationObserver {
  bool take = true;     // whether the session gets what comes
  bool forgive = true;  // whether a receive error is passed over
  int received_count = 0;
  int sends = 0;
  std::vector<std::string> receive_errors;

  bool received(Bytes) override {
    ++received_count;
    return take;
  }
  std::optional<Error> receive_failed(Error error) override {
    receive_errors.push_back(error.chain());
    if (forgive) return std::nullopt;
    return std::move(error).context("caller's end");
  }
  Result<void> send(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) override {
    for (const auto& d : datagrams) {
      ++sends;
      TL_TRY(socket.send(d));
    }
    return {};
  }
  Error timed_out() override { return Error::msg("caller's time-out"); }
};

// A connected socket whose receives wait 20 ms at most.
Result<std::shared_ptr<platform::UdpSocket>> socket_to(net::SocketAddrV4 to) {
  return device::open_transport_socket(to, {.pin = false, .recv_timeout = 20ms});
}

// A clock that moves 100 ms on every reading, so that a loop that only
// waits still reaches its limits.
class RacingClock final : public Clock {
 public:
  Duration monotonic() const override { return now_ += 100ms; }
  Duration wall() const override { return monotonic(); }

 private:
  mutable Duration now_{};
};

TEST(OpenVpnNegotiation, TheCallerSeesEveryDatagramAndDecidesWhatEndsTheLoop) {
  openvpn::testing::ServerPeer peer;
  ASSERT_TRUE(peer.ok());
  const auto profile = openvpn::testing::server_peer_profile(peer);
  const net::SocketAddrV4 server{net::Ipv4Addr(127, 0, 0, 1), peer.port()};

  auto session = openvpn::create_session(profile, 1420, true);
  ASSERT_TRUE(session);
  auto socket = socket_to(server);
  ASSERT_TRUE(socket) << socket.error().chain();
  RecordingObserver all;
  auto done = negotiate_over(*session, **socket, 4352, all);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(session->established());
  EXPECT_TRUE(session->settings().has_value());
  EXPECT_GT(all.received_count, 0);
  EXPECT_GT(all.sends, 0);

  // An ICMP error from a port where nothing listens: passed over when the
  // caller forgives it (and the loop goes on to the session's own
  // time-out), the end of the loop when it does not.
  net::SocketAddrV4 nobody;
  {
    auto closed = platform::UdpSocket::create_v4();
    ASSERT_TRUE(closed && closed->bind({net::Ipv4Addr(127, 0, 0, 1), 0}));
    nobody = *closed->local_address();
  }  // the port is free again
  auto strict_session = openvpn::create_session(profile, 1420, true);
  ASSERT_TRUE(strict_session);
  auto strict_socket = socket_to(nobody);
  ASSERT_TRUE(strict_socket);
  RecordingObserver strict;
  strict.forgive = false;
  auto ended = negotiate_over(*strict_session, **strict_socket, 4352, strict);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().chain().starts_with("caller's end: ")) << ended.error().chain();
  EXPECT_EQ(strict.received_count, 0);
  EXPECT_EQ(strict.receive_errors.size(), 1u);
}

// A caller that keeps every datagram from the session leaves it waiting for
// the server's first answer until the session gives up.
TEST(OpenVpnNegotiation, WhatTheCallerRefusesNeverReachesTheSession) {
  openvpn::testing::ServerPeer peer;
  ASSERT_TRUE(peer.ok());
  const auto profile = openvpn::testing::server_peer_profile(peer);
  auto session = openvpn::create_session(profile, 1420, true, std::make_shared<RacingClock>());
  ASSERT_TRUE(session);
  auto socket = socket_to({net::Ipv4Addr(127, 0, 0, 1), peer.port()});
  ASSERT_TRUE(socket);

  struct Refusing final : NegotiationObserver {
    int refused = 0;
    bool received(Bytes) override {
      ++refused;
      return false;
    }
    std::optional<Error> receive_failed(Error) override { return std::nullopt; }
    Result<void> send(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) override {
      for (const auto& d : datagrams) TL_TRY(socket.send(d));
      return {};
    }
    Error timed_out() override { return Error::msg("caller's time-out"); }
  } refusing;
  auto ended = negotiate_over(*session, **socket, 4352, refusing);
  ASSERT_FALSE(ended);
  EXPECT_GT(refusing.refused, 0);
  EXPECT_FALSE(session->established());
  EXPECT_EQ(session->channel().remote_session_id(), std::nullopt) << "a refused datagram reached the session";
}

}  // namespace
}  // namespace tarnlink::tunnel
