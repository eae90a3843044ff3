#include "openvpn/session.hpp"

#include <gtest/gtest.h>

#include "openvpn/control_support.hpp"
#include "openvpn/scripted_server.hpp"

namespace tarnlink::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::counting_key;
using testing::ScriptedServer;
using testing::server_pki;

OpenVpnProfile client_profile(std::optional<TlsWrap> wrap = std::nullopt) {
  OpenVpnProfile p;
  p.ca = server_pki().ca.cert_pem();
  p.remotes.push_back(Remote{"192.0.2.1", 1194, Transport::Udp});
  p.cipher = Cipher::Aes256Gcm;
  p.digest = Digest::Sha256;
  if (wrap) p.tls_wrap = std::make_pair(*wrap, counting_key(1));
  return p;
}

ScriptedServer::Options server_options(std::optional<TlsWrap> wrap = std::nullopt) {
  ScriptedServer::Options o;
  if (wrap) o.wrap = std::make_pair(*wrap, counting_key(0));
  o.digest = Digest::Sha256;
  return o;
}

// A client session and a scripted server on one fake clock.
struct Pair {
  std::shared_ptr<crypto::FakeClock> clock = std::make_shared<crypto::FakeClock>();
  Session client;
  ScriptedServer server;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(4352);

  Pair(OpenVpnProfile profile, ScriptedServer::Options options, bool send_options = true)
      : client(make(std::move(profile), send_options)), server(clock, std::move(options)) {}

  Session make(OpenVpnProfile profile, bool send_options) {
    auto s = create_session(std::move(profile), 1420, send_options, clock);
    EXPECT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
    return std::move(*s);
  }

  // Hands the client's datagrams to the server and the answers back, until
  // both sides go quiet. The client's first error, if any.
  Result<void> exchange(Datagrams to_server) {
    for (int round = 0; round < 50 && !to_server.empty(); ++round) {
      Datagrams to_client = server.receive(to_server);
      to_server.clear();
      for (const auto& d : to_client) {
        if (d.empty()) continue;
        std::uint8_t op = d[0] >> 3;
        if (op == kDataV1 || op == kDataV2) continue;
        auto more = TL_TRY(handle_control_datagram(client, d));
        for (auto& m : more) to_server.push_back(std::move(m));
      }
    }
    return {};
  }

  Result<void> tick(crypto::Duration step = 200ms) {
    clock->advance(step);
    auto out = TL_TRY(session_tick(client, scratch));
    return exchange(std::move(out));
  }

  Result<void> negotiate() {
    auto first = TL_TRY(start_negotiation(client));
    TL_TRY(exchange(std::move(first)));
    for (int i = 0; i < 20 && !client.established; ++i) TL_TRY(tick());
    if (!client.established) return fail("not established");
    return {};
  }
};

std::vector<std::uint8_t> ip_packet(std::uint8_t fill, std::size_t size = 60) {
  std::vector<std::uint8_t> p(size, fill);
  p[0] = 0x45;
  return p;
}

TEST(Session, NegotiatesAndCarriesDataUnderEveryWrapping) {
  for (std::optional<TlsWrap> wrap :
       {std::optional<TlsWrap>{}, std::optional(TlsWrap::Auth), std::optional(TlsWrap::Crypt)}) {
    SCOPED_TRACE(wrap ? std::string(to_name(*wrap)) : "plain");
    Pair p(client_profile(wrap), server_options(wrap));
    auto r = p.negotiate();
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    ASSERT_TRUE(p.client.settings.has_value());
    EXPECT_EQ(p.client.settings->peer_id, 3u);
    EXPECT_EQ(p.client.settings->cipher, Cipher::Aes256Gcm);
    EXPECT_EQ(p.client.settings->mtu, 1420);
    EXPECT_EQ(p.client.live_key_id, 0);
    ASSERT_TRUE(p.client.established_at.has_value());
    ASSERT_EQ(p.server.client_options.size(), 1u);

    // Client to server.
    std::vector<std::uint8_t> out(4352);
    auto packet = ip_packet(0x11);
    auto sealed = encrypt_outbound(p.client, packet, out);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(sealed->has_value());
    EXPECT_EQ(out[0], 0x48);  // P_DATA_V2 under key id 0, with the pushed peer id
    p.server.receive({std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**sealed))});
    ASSERT_EQ(p.server.delivered.size(), 1u);
    EXPECT_EQ(p.server.delivered[0], packet);

    // Server to client.
    auto back = p.server.seal(0, ip_packet(0x22));
    std::vector<std::uint8_t> plain(4352);
    auto opened = decrypt_inbound(p.client, back, plain);
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->has_value());
    EXPECT_EQ(
        std::vector<std::uint8_t>(plain.begin() + static_cast<std::ptrdiff_t>((*opened)->offset),
                                  plain.begin() + static_cast<std::ptrdiff_t>((*opened)->offset + (*opened)->length)),
        ip_packet(0x22));
  }
}

TEST(Session, KeyMethod2OptionsString) {
  auto p = client_profile(TlsWrap::Crypt);
  EXPECT_EQ(key_method2_options(p, true),
            "V4,dev-type tun,keydir 1,cipher AES-256-GCM,auth SHA256,keysize 256,tls-crypt,key-method 2,tls-client");
  EXPECT_EQ(key_method2_options(p, false), "V0 UNDEF");
  OpenVpnProfile lzo;
  lzo.framing = FramingMode::CompLzo;
  EXPECT_EQ(key_method2_options(lzo, true),
            "V4,dev-type tun,comp-lzo,cipher AES-128-CBC,auth SHA1,keysize 128,key-method 2,tls-client");
}

TEST(Session, KeyMethod2MessageLayout) {
  auto clock = std::make_shared<crypto::FakeClock>();
  for (bool with_credentials : {false, true}) {
    auto profile = client_profile();
    profile.auth_user_pass = with_credentials;
    auto s = create_session(profile, 1420, false, clock);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(start_negotiation(*s).has_value());
    auto msg = build_key_method2_message(*s, *s->negotiation);
    Bytes m = msg.span();
    ASSERT_GT(m.size(), 117u);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0, 2}));
    EXPECT_TRUE(std::equal(m.begin() + 5, m.begin() + 53, s->negotiation->key_source.pre_master.begin()));
    ByteReader r(m.subspan(117));
    ByteReader options;
    ASSERT_TRUE(r.prefixed_u16be(options));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(options.rest().data()), options.remaining()),
              std::string("V0 UNDEF\0", 9));
    std::array<std::uint8_t, 6> creds{};
    std::size_t cred_len = with_credentials ? 6 : 4;
    ASSERT_TRUE(r.copy(MutBytes(creds).first(cred_len)));
    if (with_credentials) {
      EXPECT_EQ(creds, (std::array<std::uint8_t, 6>{0, 1, 0, 0, 1, 0}));
    } else {
      EXPECT_EQ(creds, (std::array<std::uint8_t, 6>{0, 0, 0, 0, 0, 0}));
    }
    ByteReader peer_info;
    ASSERT_TRUE(r.prefixed_u16be(peer_info));
    EXPECT_TRUE(r.empty());
    std::string info(reinterpret_cast<const char*>(peer_info.rest().data()), peer_info.remaining());
    EXPECT_EQ(info, std::string("IV_VER=2.4\nIV_UI_VER=tarnlink-desktop 1.0.0\nIV_PROTO=2\nIV_NCP=2\nIV_LZO_STUB=1\n"
                                "IV_PLAT=win\nIV_CIPHERS=AES-256-GCM:AES-128-GCM:AES-256-CBC:AES-128-CBC\n") +
                        '\0');
  }
}

TEST(Session, ServerReplyAndMessagesAreCutAtTheirBounds) {
  // The reply's fixed part is 71 bytes; its options follow.
  auto reply = [](std::vector<std::uint8_t> options) {
    std::vector<std::uint8_t> r{0, 0, 0, 0, 2};
    for (int i = 0; i < 64; ++i) r.push_back(static_cast<std::uint8_t>(i));
    r.push_back(static_cast<std::uint8_t>(options.size() >> 8));
    r.push_back(static_cast<std::uint8_t>(options.size()));
    r.insert(r.end(), options.begin(), options.end());
    return r;
  };
  const auto empty = reply({});
  ASSERT_EQ(empty.size(), 71u);
  EXPECT_FALSE(parse_key_method2_reply(Bytes(empty).first(70)));
  auto read = parse_key_method2_reply(empty);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 71u);
  EXPECT_EQ(read->random2[0], 32);

  auto with_options = reply({'V', '4', 0, 0});
  with_options.push_back('I');
  EXPECT_FALSE(parse_key_method2_reply(Bytes(with_options).first(74)));
  read = parse_key_method2_reply(with_options);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size, 75u);
  EXPECT_EQ(read->options, "V4");

  // Text is told from a reply by as many of the reply's first bytes as
  // have come.
  EXPECT_TRUE(begins_as_key_method2_reply(Bytes(empty).first(3)));
  const std::string text("AUTH_FAILED\0\0INFO", 17);
  const Bytes text_bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_FALSE(begins_as_key_method2_reply(text_bytes));
  EXPECT_FALSE(parse_key_method2_reply(text_bytes));
  auto first = next_control_text(text_bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "AUTH_FAILED");
  EXPECT_EQ(first->size, 12u);
  auto second = next_control_text(text_bytes.subspan(12));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "");
  EXPECT_FALSE(next_control_text(text_bytes.subspan(13)));
}

TEST(Session, ServerMessagesInsteadOfTheReply) {
  struct Case {
    std::string message;
    bool send_options;
    std::optional<SessionError::Kind> error;
    std::string text;
  };
  const Case cases[] = {
      {"AUTH_FAILED", true, SessionError::Kind::AuthFailedRetryable,
       "the server rejected the client options; retrying without them"},
      {"AUTH_FAILED,bad password", true, SessionError::Kind::AuthFailedRetryable, ""},
      {"AUTH_FAILED", false, SessionError::Kind::AuthFailed, "the server rejected the credentials (AUTH_FAILED)"},
      {"AUTH", true, std::nullopt, ""},
      {"RESTART,going down", true, SessionError::Kind::ServerShutdown,
       "the server asked the client to disconnect (RESTART,going down)"},
      {"HALT", true, SessionError::Kind::ServerShutdown, ""},
      {"INFO,hello", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto options = server_options();
    options.instead_of_reply = c.message;
    Pair p(client_profile(), options, c.send_options);
    auto first = start_negotiation(p.client);
    ASSERT_TRUE(first.has_value());
    auto r = p.exchange(std::move(*first));
    if (!c.error) {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(p.client.negotiation->state, NegotiationState::KeyExchangeSent);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const SessionError* e = as_session_error(r.error());
    ASSERT_NE(e, nullptr) << fmt::format("{:#}", r.error());
    EXPECT_EQ(e->kind, *c.error);
    if (!c.text.empty()) {
      EXPECT_EQ(fmt::format("{}", r.error()), c.text);
    }
  }

  // Nothing retries a renegotiation: AUTH_FAILED during one is final.
  Pair p(client_profile(), server_options());
  ASSERT_TRUE(p.negotiate().has_value());
  ASSERT_TRUE(start_renegotiation(p.client, false, 0).has_value());
  auto r = handle_control_message(p.client, "AUTH_FAILED");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(as_session_error(r.error()), nullptr);
  EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::AuthFailed);
}

TEST(Session, PushReplyContinuationsAndRefusals) {
  {
    auto options = server_options();
    options.push_replies = {"PUSH_REPLY,route 10.9.0.0 255.255.0.0,push-continuation 2",
                            "PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,push-continuation 1"};
    Pair p(client_profile(), options);
    auto r = p.negotiate();
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    ASSERT_TRUE(p.client.pushed.has_value());
    EXPECT_EQ(p.client.pushed->routes.size(), 1u);
    ASSERT_TRUE(p.client.pushed->ipv4.has_value());
  }
  {
    auto options = server_options();
    options.push_replies = {"PUSH_REPLY,route 10.9.0.0 255.255.0.0"};
    Pair p(client_profile(), options);
    auto r = p.negotiate();
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(as_session_error(r.error()), nullptr);
    EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::NoRouting);
  }
  {
    auto options = server_options();
    options.push_replies = {"PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1"};
    Pair p(client_profile(), options);
    auto r = p.negotiate();
    EXPECT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
  }
}

TEST(Session, NegotiationTimeoutsAreStrict) {
  auto clock = std::make_shared<crypto::FakeClock>();
  auto s = create_session(client_profile(), 1420, true, clock);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(start_negotiation(*s).has_value());
  std::vector<std::uint8_t> scratch(4352);
  clock->advance(10s);
  EXPECT_TRUE(session_tick(*s, scratch).has_value());
  clock->advance(1ms);
  auto r = session_tick(*s, scratch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::NegotiationTimeout);

  // Once the server's reset is in, the limit is 30 s.
  Pair p(client_profile(), server_options());
  auto first = start_negotiation(p.client);
  ASSERT_TRUE(first.has_value());
  // Only the server's reset reaches the client; TLS then stalls.
  auto answers = p.server.receive(*first);
  for (const auto& d : answers) {
    if ((d[0] >> 3) == kControlHardResetServerV2) {
      ASSERT_TRUE(handle_control_datagram(p.client, d).has_value());
    }
  }
  ASSERT_EQ(p.client.negotiation->state, NegotiationState::Handshaking);
  p.clock->advance(30s);
  EXPECT_TRUE(session_tick(p.client, p.scratch).has_value());
  p.clock->advance(1ms);
  auto late = session_tick(p.client, p.scratch);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(as_session_error(late.error())->kind, SessionError::Kind::NegotiationTimeout);
}

TEST(Session, KeepAlivesAndPingRestart) {
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,ping 5,ping-restart 0"};
  auto profile = client_profile();
  profile.ping = 10;
  Pair p(profile, options);
  ASSERT_TRUE(p.negotiate().has_value());
  int before = p.server.keepalives;
  // Keep-alives every 5 s (the pushed interval wins), whole seconds.
  for (int i = 0; i < 50; ++i) {
    p.clock->advance(200ms);
    auto out = session_tick(p.client, p.scratch);
    ASSERT_TRUE(out.has_value());
    p.server.receive(*out);
  }
  EXPECT_EQ(p.server.keepalives - before, 2);

  // A pushed ping-restart of 0 means 120 s. Silence since the last packet:
  // 10 s have passed; 110 more are still fine, then it fails.
  p.clock->advance(110s);
  EXPECT_TRUE(session_tick(p.client, p.scratch).has_value());
  p.clock->advance(1ms);
  auto r = session_tick(p.client, p.scratch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::PingTimeout);
}

TEST(Session, ClientRenegotiationsStepKeyIdsAndRetireOneKey) {
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,reneg-sec 60"};
  Pair p(client_profile(), options);
  ASSERT_TRUE(p.negotiate().has_value());
  std::vector<int> ids;
  for (int round = 0; round < 8; ++round) {
    p.clock->advance(60s);
    auto out = session_tick(p.client, p.scratch);
    ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
    ASSERT_TRUE(p.client.renegotiating);
    ASSERT_TRUE(p.exchange(std::move(*out)).has_value());
    for (int i = 0; i < 10 && p.client.renegotiating; ++i) ASSERT_TRUE(p.tick().has_value());
    ASSERT_FALSE(p.client.renegotiating);
    ids.push_back(p.client.live_key_id);
    // The live key and exactly one retired key remain.
    int present = 0;
    for (const auto& k : p.client.keys) present += k.has_value();
    EXPECT_EQ(present, 2);
    ASSERT_EQ(p.client.retired_keys.size(), 1u);
    // Data flows under the new key.
    std::vector<std::uint8_t> out_buf(4352);
    auto sealed = encrypt_outbound(p.client, ip_packet(0x33), out_buf);
    ASSERT_TRUE(sealed.has_value() && sealed->has_value());
    EXPECT_EQ(out_buf[0] & 7, p.client.live_key_id);
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));
}

// Without any renegotiation time, the live key is renewed once it has
// sealed more than 0xF0000000 packets, long before its ids run out.
TEST(Session, RenegotiatesWellBeforeThePacketIdRunsOut) {
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,reneg-sec 0"};
  Pair p(client_profile(), options);
  ASSERT_TRUE(p.negotiate().has_value());
  ASSERT_TRUE(p.client.keys[0].has_value());
  p.client.keys[0]->last_packet_id = 0xF0000000;
  ASSERT_TRUE(p.tick().has_value());
  EXPECT_FALSE(p.client.renegotiating);
  EXPECT_EQ(p.client.live_key_id, 0);
  p.client.keys[0]->last_packet_id = 0xF0000001;
  for (int i = 0; i < 10 && p.client.live_key_id == 0; ++i) ASSERT_TRUE(p.tick().has_value());
  EXPECT_EQ(p.client.live_key_id, 1);
}

// Whatever MTU the profile or the server names, the tunnel's stays within
// 1280..1500.
TEST(Session, TunnelMtuIsHeldBetween1280And1500) {
  for (auto [pushed, want] : {std::pair{"tun-mtu 9000", 1500}, std::pair{"tun-mtu 576", 1280},
                              std::pair{"tun-mtu 1400", 1400}}) {
    SCOPED_TRACE(pushed);
    auto options = server_options();
    options.push_replies = {std::string("PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,") + pushed};
    Pair p(client_profile(), options);
    ASSERT_TRUE(p.negotiate().has_value());
    ASSERT_TRUE(p.client.settings.has_value());
    EXPECT_EQ(p.client.settings->mtu, want);
  }
}

TEST(Session, ServerRenegotiationAndStaleSession) {
  Pair p(client_profile(), server_options());
  ASSERT_TRUE(p.negotiate().has_value());
  auto soft = p.server.soft_reset(5);
  Datagrams to_server;
  for (const auto& d : soft) {
    auto r = handle_control_datagram(p.client, d);
    ASSERT_TRUE(r.has_value());
    for (auto& x : *r) to_server.push_back(std::move(x));
  }
  EXPECT_TRUE(p.client.renegotiating);
  EXPECT_EQ(p.client.negotiation->key_id, 5);
  ASSERT_TRUE(p.exchange(std::move(to_server)).has_value());
  for (int i = 0; i < 10 && p.client.renegotiating; ++i) ASSERT_TRUE(p.tick().has_value());
  EXPECT_EQ(p.client.live_key_id, 5);
  EXPECT_EQ(p.client.retired_keys, std::vector<std::uint8_t>{0});

  // A hard reset during a renegotiation ends the session.
  p.clock->advance(1s);
  ASSERT_TRUE(start_renegotiation(p.client, false, 0).has_value());
  auto hard = p.server.hard_reset();
  bool stale = false;
  for (const auto& d : hard) {
    auto r = handle_control_datagram(p.client, d);
    if (!r && as_session_error(r.error()) && as_session_error(r.error())->kind == SessionError::Kind::StaleSession) {
      stale = true;
    }
  }
  EXPECT_TRUE(stale);
}

TEST(Session, StrayDatagramsAreDroppedQuietly) {
  for (TlsWrap wrap : {TlsWrap::Auth, TlsWrap::Crypt}) {
    Pair p(client_profile(wrap), server_options(wrap));
    ASSERT_TRUE(p.negotiate().has_value());
    auto before = p.client.last_received;
    p.clock->advance(5s);
    // A control datagram with a broken authenticator, and one cut short.
    auto junk = p.server.send_message("INFO,x");
    ASSERT_FALSE(junk.empty());
    junk[0][junk[0].size() / 2] ^= 0x01;
    auto r = handle_control_datagram(p.client, junk[0]);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    auto r2 = handle_control_datagram(p.client, Bytes(junk[0]).first(3));
    ASSERT_TRUE(r2.has_value());
    EXPECT_TRUE(r2->empty());
    EXPECT_EQ(p.client.last_received, before);  // unauthenticated traffic is no sign of life
  }
}

TEST(Session, DataEdgesAndExitNotification) {
  Pair p(client_profile(), server_options());
  std::vector<std::uint8_t> out(4352);
  // Nothing before establishment.
  EXPECT_FALSE(build_exit_notification(p.client, out).has_value());
  auto none = encrypt_outbound(p.client, ip_packet(1), out);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(p.negotiate().has_value());

  std::vector<std::uint8_t> opcode10 = {0x50, 1, 2, 3, 4, 5, 6, 7, 8};
  auto r = decrypt_inbound(p.client, opcode10, out);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // A replayed packet is counted and dropped; a tampered one too.
  auto sealed = p.server.seal(0, ip_packet(0x44));
  ASSERT_TRUE(decrypt_inbound(p.client, sealed, out).has_value());
  auto again = decrypt_inbound(p.client, sealed, out);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(p.client.keys[0]->replayed, 1u);
  auto tampered = p.server.seal(0, ip_packet(0x45));
  tampered.back() ^= 1;
  auto t = decrypt_inbound(p.client, tampered, out);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(p.client.keys[0]->dropped, 1u);

  auto exit = build_exit_notification(p.client, out);
  ASSERT_TRUE(exit.has_value());
  p.server.receive({std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*exit))});
  EXPECT_EQ(p.server.exit_notifications, 1);
}

TEST(Session, AuthTokenIsRedactedForLogs) {
  std::vector<std::string_view> items = {"PUSH_REPLY", " auth-token SECRET ", "auth-token", "auth-tokens x",
                                         " route 10.0.0.0 255.0.0.0"};
  EXPECT_EQ(redact_auth_token(items),
            (std::vector<std::string>{"PUSH_REPLY", "auth-token <redacted>", "auth-token <redacted>", "auth-tokens x",
                                      "route 10.0.0.0 255.0.0.0"}));
}

TEST(Session, PushedRedirectIpv4) {
  OpenVpnProfile p;
  EXPECT_FALSE(pushed_redirect_ipv4(p));
  p.redirect_gateway = std::vector<IpFamily>{IpFamily::Ipv6};
  EXPECT_FALSE(pushed_redirect_ipv4(p));
  p.redirect_gateway = std::vector<IpFamily>{IpFamily::Ipv4, IpFamily::Ipv6};
  EXPECT_TRUE(pushed_redirect_ipv4(p));
}

}  // namespace
}  // namespace tarnlink::openvpn
