// The session engine against Debian's openvpn 2.6: a full negotiation to
// PUSH_REPLY and installed keys, then an ICMP echo through the data channel
// that the server answers (so it accepted our packet and we opened its),
// under AES-GCM and AES-CBC with HMAC, with tls-auth, tls-crypt and neither,
// and across renegotiations started by either side. Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "openvpn/config.hpp"
#include "openvpn/control_support.hpp"
#include "openvpn/session.hpp"
#include "openvpn_server_rig.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::openvpn {
namespace {

using namespace std::chrono_literals;
using tarnlink::testing::OpenVpnServerOptions;
using tarnlink::testing::OpenVpnServerRig;
using tarnlink::testing::OvpnWrap;
using tarnlink::testing::UdpRelay;

// Drives one session over a connected socket, as the tunnel does, on the
// caller's thread.
class Driver {
 public:
  Driver(int sock, Session session) : sock_(sock), session_(std::move(session)) {}
  Session& session() { return session_; }

  // Reads the rig's client profile and negotiates over `sock` until the
  // session is established, within `limit`.
  static Result<Driver> negotiated(int sock, const tarnlink::testing::OpenVpnServerRig& rig,
                                   std::chrono::seconds limit = 30s) {
    auto profile =
        TL_TRY_CTX(parse_profile(rig.client_profile(rig.server_address(), tarnlink::testing::OpenVpnServerRig::kPort),
                                 std::nullopt),
                   "reading the rig's client profile");
    Driver driver(sock, TL_TRY(create_session_with_defaults(std::move(profile), 1420)));
    const auto first = TL_TRY(start_negotiation(driver.session()));
    TL_TRY(driver.send(first));
    const bool up = TL_TRY(driver.run(
        limit, [&] { return driver.session().established(); }, [](Bytes) {}));
    if (!up) return failf("the session was not established within {} s", limit.count());
    return driver;
  }

  Result<void> send(const Datagrams& ds) {
    for (const auto& d : ds) ::send(sock_, d.data(), d.size(), 0);
    return {};
  }

  // Runs until `done` or `limit`; ticks every 200 ms; hands data packets
  // to `on_packet`.
  template <typename Done, typename OnPacket>
  Result<bool> run(std::chrono::milliseconds limit, Done done, OnPacket on_packet) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto last_tick = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(4352), out(4352), scratch(4352);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::recv(sock_, buf.data(), buf.size(), 0);
        if (n > 0) {
          Bytes d(buf.data(), static_cast<std::size_t>(n));
          std::uint8_t op = d[0] >> 3;
          if (op == kDataV1 || op == kDataV2) {
            auto r = TL_TRY(decrypt_inbound(session_, d, out));
            if (r) on_packet(Bytes(out).subspan(r->offset, r->length));
          } else {
            auto replies = TL_TRY(handle_control_datagram(session_, d));
            TL_TRY(send(replies));
          }
        }
      }
      if (std::chrono::steady_clock::now() - last_tick >= 200ms) {
        last_tick = std::chrono::steady_clock::now();
        auto due = TL_TRY(session_tick(session_, scratch));
        TL_TRY(send(due));
      }
    }
    return done();
  }

  // One ping to the rig's server through the tunnel, answered within 5 s.
  Result<bool> ping_server(const tarnlink::testing::OpenVpnServerRig& rig, std::uint16_t seq) {
    const auto server = net::Ipv4Addr::parse(rig.server_tunnel_address());
    if (!server) return fail("the rig's tunnel address does not read as one");
    return ping(*server, seq);
  }

  // Sends one ping to `dst` and answers it, without waiting for its answer.
  Result<std::vector<std::uint8_t>> send_ping(net::Ipv4Addr dst, std::uint16_t seq) {
    const std::string src = session_.settings()->options.ipv4->address.to_string();
    auto request = tarnlink::testing::icmp_echo(src.c_str(), dst.to_string().c_str(), 0x1234, seq, 32);
    std::vector<std::uint8_t> out(4352);
    auto sealed = TL_TRY(encrypt_outbound(session_, request, out));
    if (!sealed) return fail("nothing sealed");
    ::send(sock_, out.data(), *sealed, 0);
    return request;
  }

  // One ping to `dst`, answered within 5 s.
  Result<bool> ping(net::Ipv4Addr dst, std::uint16_t seq) {
    const auto request = TL_TRY(send_ping(dst, seq));
    bool answered = false;
    return run(
        5s, [&] { return answered; },
        [&](Bytes p) { answered = answered || tarnlink::testing::is_echo_reply_to(p, request); });
  }

 private:
  int sock_;
  Session session_;
};

struct Case {
  const char* name;
  OvpnWrap wrap;
  const char* auth;
  const char* data_ciphers;
  const char* topology;
  Cipher expected_cipher;
  bool through_relay;
};

class OpenVpnSessionInterop : public ::testing::TestWithParam<Case> {};

TEST_P(OpenVpnSessionInterop, NegotiatesAndPingsTheServer) {
  const Case& c = GetParam();
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "ses", 243, 244,
                        {.wrap = c.wrap, .auth = c.auth, .data_ciphers = c.data_ciphers, .topology = c.topology});
  const int sock = rig.client_socket(c.through_relay);
  ASSERT_GE(sock, 0);

  auto negotiated = Driver::negotiated(sock, rig);
  ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
  Driver& driver = *negotiated;
  ASSERT_TRUE(driver.session().settings().has_value());
  EXPECT_EQ(driver.session().settings()->cipher, c.expected_cipher);
  ASSERT_TRUE(driver.session().settings()->options.ipv4.has_value());

  auto server_tunnel = net::Ipv4Addr::parse(rig.server_tunnel_address());
  ASSERT_TRUE(server_tunnel.has_value());
  // Straight, all three pings must be answered. Through the relay, which
  // drops a fifth of the datagrams each way, a round trip is lost about one
  // time in three, so pings go on until one is answered, twelve at most
  // (all twelve lost: about one run in 200,000).
  const int want = c.through_relay ? 1 : 3;
  const std::uint16_t tries = c.through_relay ? 12 : 3;
  auto pings_answered = [&](std::uint16_t first_seq) -> int {
    int answered = 0;
    for (std::uint16_t seq = first_seq; seq < first_seq + tries && answered < want; ++seq) {
      auto r = driver.ping(*server_tunnel, seq);
      EXPECT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
      if (!r) break;
      answered += *r;
    }
    return answered;
  };
  EXPECT_GE(pings_answered(1), want) << rig.server_log();

  // A client renegotiation, then data under the new key.
  auto reneg = start_renegotiation(driver.session(), false, 0);
  ASSERT_TRUE(reneg.has_value());
  driver.send(*reneg);
  auto renegotiated = driver.run(
      30s, [&] { return !driver.session().renegotiating(); }, [](Bytes) {});
  ASSERT_TRUE(renegotiated.has_value()) << fmt::format("{:#}", renegotiated.error());
  ASSERT_TRUE(*renegotiated) << rig.server_log();
  EXPECT_EQ(driver.session().live_key_id(), 1);
  EXPECT_GE(pings_answered(20), want) << rig.server_log();
  ::close(sock);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, OpenVpnSessionInterop,
    ::testing::Values(
        Case{"gcm_plain", OvpnWrap::None, "", "AES-256-GCM:AES-128-GCM", "subnet", Cipher::Aes256Gcm, false},
        Case{"gcm_tls_crypt", OvpnWrap::TlsCrypt, "", "AES-256-GCM", "subnet", Cipher::Aes256Gcm, false},
        Case{"cbc_tls_auth_net30", OvpnWrap::TlsAuth, "SHA256", "AES-128-CBC", "net30", Cipher::Aes128Cbc, false},
        Case{"gcm_tls_auth_relay", OvpnWrap::TlsAuth, "SHA1", "AES-128-GCM", "subnet", Cipher::Aes128Gcm, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The server renegotiates on its own (reneg-sec): the session follows it to
// the server's key id and data keeps flowing.
TEST(OpenVpnSessionInterop2, ServerInitiatedRenegotiation) {
  OpenVpnServerOptions options;
  options.extra_directives = {"reneg-sec 4"};
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "srn", 245, 246, options);
  int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), rig.server_address(), OpenVpnServerRig::kPort);
  ASSERT_GE(sock, 0);
  auto negotiated = Driver::negotiated(sock, rig);
  ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
  Driver& driver = *negotiated;
  // Wait for the server's soft reset to complete.
  auto moved = driver.run(
      20s, [&] { return driver.session().live_key_id() != 0 && !driver.session().renegotiating(); }, [](Bytes) {});
  ASSERT_TRUE(moved.has_value()) << fmt::format("{:#}", moved.error());
  ASSERT_TRUE(*moved) << rig.server_log();
  auto server_tunnel = net::Ipv4Addr::parse(rig.server_tunnel_address());
  auto r = driver.ping(*server_tunnel, 7);
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_TRUE(*r) << rig.server_log();
  ::close(sock);
}

// Authentic server datagrams played back by the relay, under tls-auth and
// tls-crypt.
class OpenVpnReplayInterop : public ::testing::TestWithParam<OvpnWrap> {};

// openvpn renegotiating every 3 s behind a relay that plays back authentic
// server datagrams: the server's first hard reset right after each soft
// reset (mid-renegotiation), and each soft reset again 1.5 s after the next
// one (for a key id no longer negotiated). The tunnel stays up, pings keep
// being answered and every replay is dropped and counted.
TEST_P(OpenVpnReplayInterop, ReplayedServerResetsAreDroppedAndTheTunnelStaysUp) {
  OpenVpnServerOptions options;
  options.wrap = GetParam();
  options.extra_directives = {"reneg-sec 3"};
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "rpl", 251, 252, options);
  constexpr std::uint16_t kReplayRelayPort = 11196;
  UdpRelay::Options replaying;
  replaying.loss = 0;
  replaying.reorder = 0;
  replaying.replay_resets = true;
  UdpRelay relay(rig.client_ns(), "127.0.0.1", kReplayRelayPort, rig.server_address(), OpenVpnServerRig::kPort,
                 replaying);
  ASSERT_TRUE(relay.ok());
  const int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kReplayRelayPort);
  ASSERT_GE(sock, 0);
  auto negotiated = Driver::negotiated(sock, rig);
  ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
  Driver& driver = *negotiated;
  auto server_tunnel = net::Ipv4Addr::parse(rig.server_tunnel_address());
  ASSERT_TRUE(server_tunnel.has_value());

  // A ping about every second until the server has renegotiated three
  // times (about 10 s; 20 s at most), and 2 s more for the last replay.
  int sent = 0, answered = 0, key_changes = 0;
  std::uint8_t key_id = driver.session().live_key_id();
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::optional<std::chrono::steady_clock::time_point> stop;
  for (std::uint16_t seq = 1; std::chrono::steady_clock::now() < stop.value_or(end); ++seq) {
    auto r = driver.ping(*server_tunnel, seq);
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error()) << "\n" << rig.server_log();
    ++sent;
    answered += *r;
    auto idle = driver.run(
        1s, [] { return false; }, [](Bytes) {});
    ASSERT_TRUE(idle.has_value()) << fmt::format("{:#}", idle.error()) << "\n" << rig.server_log();
    if (driver.session().live_key_id() != key_id) {
      ++key_changes;
      key_id = driver.session().live_key_id();
    }
    if (key_changes >= 3 && !stop) stop = std::chrono::steady_clock::now() + 2s;
  }
  EXPECT_EQ(answered, sent) << rig.server_log();
  EXPECT_GE(key_changes, 3) << rig.server_log();
  // Every replay that reached the client was dropped as one; the last may
  // still be on its way.
  const std::uint64_t replays = relay.replayed();
  const std::uint64_t dropped = driver.session().channel().rejected().replayed;
  EXPECT_GE(replays, 5u);
  EXPECT_GE(dropped + 1, replays);
  EXPECT_LE(dropped, replays);
  ::close(sock);
}

// The server datagrams of a first connection, their ACKs taken out and
// sealed again as anyone holding the static key can, played back to a
// second client right after its hard reset has gone to the server (before
// the server's first reply): the second negotiation completes and pings
// are answered, and every datagram played back is dropped and counted.
TEST_P(OpenVpnReplayInterop, EarlierConnectionsServerDatagramsDoNotEndTheNext) {
  OpenVpnServerOptions options;
  options.wrap = GetParam();
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "erl", 253, 254, options);
  constexpr std::uint16_t kKeepingRelayPort = 11197;
  UdpRelay::Options keeping;
  keeping.loss = 0;
  keeping.reorder = 0;
  keeping.keep_server_control = true;
  UdpRelay relay(rig.client_ns(), "127.0.0.1", kKeepingRelayPort, rig.server_address(), OpenVpnServerRig::kPort,
                 keeping);
  ASSERT_TRUE(relay.ok());

  const int first_sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kKeepingRelayPort);
  ASSERT_GE(first_sock, 0);
  auto first = Driver::negotiated(first_sock, rig);
  ASSERT_TRUE(first.has_value()) << fmt::format("{:#}", first.error()) << "\n" << rig.server_log();
  const ControlChannel& first_channel = first->session().channel();
  ASSERT_TRUE(first_channel.remote_session_id().has_value());

  // The first connection's server datagrams, read with the client's key
  // and written again without ACKs with the server's.
  auto profile = parse_profile(rig.client_profile(rig.server_address(), OpenVpnServerRig::kPort), std::nullopt);
  ASSERT_TRUE(profile.has_value());
  auto reader = new_control_channel(profile->tls_wrap, profile->digest, 0);
  auto server_key = profile->tls_wrap;
  server_key->second.direction = 0;
  auto writer = new_control_channel(server_key, profile->digest, ::time(nullptr));
  ASSERT_TRUE(reader.has_value() && writer.has_value());
  ControlChannelTestAccess::set_local_session_id(*reader, first_channel.local_session_id());
  reader->accept_server_session(*first_channel.remote_session_id());
  UdpRelay::Datagrams played;
  for (const auto& d : relay.kept_server_control()) {
    auto packet = unwrap_control_datagram(*reader, d);
    ASSERT_TRUE(packet.has_value()) << packet.error().text();
    if (packet->opcode == kAckV1) continue;
    packet->acks.clear();
    packet->remote_session_id.reset();
    auto again = wrap_control_packet(*writer, *packet);
    ASSERT_TRUE(again.has_value());
    played.push_back(std::move(*again));
  }
  ::close(first_sock);
  ASSERT_TRUE(std::any_of(played.begin(), played.end(),
                          [](const auto& d) { return d[0] >> 3 == kControlHardResetServerV2; }));
  ASSERT_GE(played.size(), 3u);

  relay.play_back_after_next_client_reset(played);
  const int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kKeepingRelayPort);
  ASSERT_GE(sock, 0);
  auto second = Driver::negotiated(sock, rig);
  ASSERT_TRUE(second.has_value()) << fmt::format("{:#}", second.error()) << "\n" << rig.server_log();
  EXPECT_EQ(relay.replayed(), played.size());
  EXPECT_EQ(second->session().channel().rejected().unknown_session, played.size());
  auto r = second->ping_server(rig, 1);
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_TRUE(*r) << rig.server_log();
  ::close(sock);
}

std::string wrap_name(const ::testing::TestParamInfo<OvpnWrap>& param) {
  return param.param == OvpnWrap::TlsAuth ? "tls_auth" : "tls_crypt";
}

INSTANTIATE_TEST_SUITE_P(Wraps, OpenVpnReplayInterop, ::testing::Values(OvpnWrap::TlsAuth, OvpnWrap::TlsCrypt),
                         wrap_name);

// openvpn makes a client's session only when a client packet acknowledges
// its hard reset, and drops the client's control packets until then: an
// acknowledgement lost on the way must be made good by the client.
class OpenVpnLostAckInterop : public ::testing::TestWithParam<OvpnWrap> {};

// The relay drops the client's first P_ACK_V1 (its acknowledgement of the
// server's hard reset) and nothing else: the session comes up within a few
// seconds and the server answers a ping.
TEST_P(OpenVpnLostAckInterop, AFirstAckLostStillComesUpInAFewSeconds) {
  OpenVpnServerOptions options;
  options.wrap = GetParam();
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "ack", 235, 236, options);
  constexpr std::uint16_t kAckRelayPort = 11198;
  UdpRelay relay(rig.client_ns(), "127.0.0.1", kAckRelayPort, rig.server_address(), OpenVpnServerRig::kPort,
                 {.loss = 0, .reorder = 0, .drop_first_client_ack = true});
  ASSERT_TRUE(relay.ok());
  const int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kAckRelayPort);
  ASSERT_GE(sock, 0);
  auto negotiated = Driver::negotiated(sock, rig, 10s);
  ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
  EXPECT_TRUE(relay.first_client_ack_dropped());
  EXPECT_EQ(relay.dropped(), 1u);
  auto r = negotiated->ping_server(rig, 1);
  ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  EXPECT_TRUE(*r) << rig.server_log();
  ::close(sock);
}

// openvpn renegotiating every 10 s behind a relay that drops the client's
// first two acknowledgements of the server's last packet of the
// renegotiation, its key-method-2 reply (openvpn installs the new key only
// once that is acknowledged, and sends it again after about 2 s, then 4 s
// more). A ping goes every second, without waiting for its answer, from the
// session's start until 5 s after the renegotiation: every one is
// answered. (Outbound data moves to the new key at the latest 2 s after the
// renegotiation; without the client's own acknowledgements sent again, the
// server drops it until its second re-send is acknowledged, some 6 s in.)
TEST_P(OpenVpnLostAckInterop, TheLastAcksOfARenegotiationLostCutNoPingOff) {
  OpenVpnServerOptions options;
  options.wrap = GetParam();
  options.extra_directives = {"reneg-sec 10"};
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "rak", 237, 238, options);
  constexpr std::uint16_t kRenegRelayPort = 11200;
  UdpRelay relay(rig.client_ns(), "127.0.0.1", kRenegRelayPort, rig.server_address(), OpenVpnServerRig::kPort,
                 {.loss = 0, .reorder = 0, .drop_last_acks_per_renegotiation = 2});
  ASSERT_TRUE(relay.ok());
  const int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kRenegRelayPort);
  ASSERT_GE(sock, 0);
  auto negotiated = Driver::negotiated(sock, rig, 10s);
  ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
  Driver& driver = *negotiated;
  auto server_tunnel = net::Ipv4Addr::parse(rig.server_tunnel_address());
  ASSERT_TRUE(server_tunnel.has_value());

  std::vector<std::vector<std::uint8_t>> requests;
  std::vector<bool> answered;
  const auto on_packet = [&](Bytes p) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (tarnlink::testing::is_echo_reply_to(p, requests[i])) answered[i] = true;
  };
  const auto all_answered = [&] { return std::find(answered.begin(), answered.end(), false) == answered.end(); };
  const auto end = std::chrono::steady_clock::now() + 25s;
  std::optional<std::chrono::steady_clock::time_point> stop;
  for (std::uint16_t seq = 1; std::chrono::steady_clock::now() < stop.value_or(end); ++seq) {
    auto request = driver.send_ping(*server_tunnel, seq);
    ASSERT_TRUE(request.has_value()) << fmt::format("{:#}", request.error());
    requests.push_back(std::move(*request));
    answered.push_back(false);
    auto idle = driver.run(1s, [] { return false; }, on_packet);
    ASSERT_TRUE(idle.has_value()) << fmt::format("{:#}", idle.error()) << "\n" << rig.server_log();
    if (!stop && driver.session().live_key_id() != 0 && !driver.session().renegotiating())
      stop = std::chrono::steady_clock::now() + 5s;
  }
  auto last = driver.run(3s, all_answered, on_packet);
  ASSERT_TRUE(last.has_value()) << fmt::format("{:#}", last.error());
  ASSERT_TRUE(stop.has_value()) << "no renegotiation\n" << rig.server_log();
  const auto answers = std::count(answered.begin(), answered.end(), true);
  std::printf("pings sent %zu, answered %td; acknowledgements dropped %llu\n", answered.size(), answers,
              static_cast<unsigned long long>(relay.last_renegotiation_acks_dropped()));
  EXPECT_GE(relay.last_renegotiation_acks_dropped(), 1u);
  EXPECT_EQ(answers, static_cast<std::ptrdiff_t>(answered.size())) << rig.server_log();
  ::close(sock);
}

INSTANTIATE_TEST_SUITE_P(Wraps, OpenVpnLostAckInterop, ::testing::Values(OvpnWrap::TlsAuth, OvpnWrap::TlsCrypt),
                         wrap_name);

// A quarter of the datagrams lost each way, on a few fixed seeds (until the
// session is up every datagram is a control datagram): acknowledgements lost
// on the way are made good, and each negotiation completes within the
// session's own 30 s (a few seconds as a rule).
TEST(OpenVpnLostAckInterop2, AQuarterOfTheControlDatagramsLostEachWay) {
  OpenVpnServerOptions options;
  options.wrap = OvpnWrap::TlsAuth;
  OpenVpnServerRig rig;
  TLK_START_OPENVPN_RIG(rig, "lss", 235, 236, options);
  constexpr std::uint16_t kLossyRelayPort = 11199;
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    UdpRelay relay(rig.client_ns(), "127.0.0.1", kLossyRelayPort, rig.server_address(), OpenVpnServerRig::kPort,
                   {.loss = 0.25, .reorder = 0, .seed = seed});
    ASSERT_TRUE(relay.ok());
    const int sock = tarnlink::testing::connected_socket_in(rig.client_ns(), "127.0.0.1", kLossyRelayPort);
    ASSERT_GE(sock, 0);
    auto negotiated = Driver::negotiated(sock, rig, 30s);
    ::close(sock);
    ASSERT_TRUE(negotiated.has_value()) << fmt::format("{:#}", negotiated.error()) << "\n" << rig.server_log();
    EXPECT_GT(relay.dropped(), 0u);
  }
}

}  // namespace
}  // namespace tarnlink::openvpn
