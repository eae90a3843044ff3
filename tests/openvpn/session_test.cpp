#include "openvpn/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "openvpn/control_support.hpp"
#include "openvpn/scripted_server.hpp"
#include "openvpn/session_access.hpp"
#include "support/alloc_counter.hpp"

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
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Session client;
  ScriptedServer server;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(4352);
  // When set, the blocks the client frees during its calls are searched for
  // this secret; those that still hold it are counted.
  std::string watched;
  long freed_with_secret = 0;
  // When set, every datagram the server sends in `exchange` is kept here.
  Datagrams* from_server = nullptr;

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
      if (from_server) from_server->insert(from_server->end(), to_client.begin(), to_client.end());
      for (const auto& d : to_client) {
        if (d.empty()) continue;
        std::uint8_t op = d[0] >> 3;
        if (op == kDataV1 || op == kDataV2) continue;
        auto more = TL_TRY(client_call([&] { return handle_control_datagram(client, d); }));
        for (auto& m : more) to_server.push_back(std::move(m));
      }
    }
    return {};
  }

  Result<void> tick(Duration step = 200ms) {
    clock->advance(step);
    auto out = TL_TRY(client_call([&] { return session_tick(client, scratch); }));
    return exchange(std::move(out));
  }

  template <typename F>
  auto client_call(F f) -> decltype(f()) {
    if (!watched.empty()) tarnlink::testing::watch_freed_memory(watched);
    auto r = f();
    if (!watched.empty()) {
      tarnlink::testing::watch_freed_memory({});
      freed_with_secret += tarnlink::testing::freed_blocks_with_marker();
    }
    return r;
  }

  Result<void> negotiate() {
    auto first = TL_TRY(start_negotiation(client));
    TL_TRY(exchange(std::move(first)));
    for (int i = 0; i < 20 && !client.established(); ++i) TL_TRY(tick());
    if (!client.established()) return fail("not established");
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
    ASSERT_TRUE(p.client.settings().has_value());
    EXPECT_EQ(p.client.settings()->peer_id, 3u);
    EXPECT_EQ(p.client.settings()->cipher, Cipher::Aes256Gcm);
    EXPECT_EQ(p.client.settings()->mtu, 1420);
    EXPECT_EQ(p.client.live_key_id(), 0);
    ASSERT_TRUE(p.client.established_at().has_value());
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
  auto clock = std::make_shared<FakeClock>();
  for (bool with_credentials : {false, true}) {
    auto profile = client_profile();
    profile.auth_user_pass = with_credentials;
    auto s = create_session(profile, 1420, false, clock);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(start_negotiation(*s).has_value());
    auto msg = build_key_method2_message(*s, *s->negotiation());
    ASSERT_TRUE(msg.has_value()) << fmt::format("{:#}", msg.error());
    Bytes m = msg->span();
    ASSERT_GT(m.size(), 117u);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0, 2}));
    EXPECT_TRUE(std::equal(m.begin() + 5, m.begin() + 53, s->negotiation()->key_source().pre_master.begin()));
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
      EXPECT_EQ(p.client.negotiation()->state(), NegotiationState::KeyExchangeSent);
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
    ASSERT_TRUE(p.client.pushed().has_value());
    EXPECT_EQ(p.client.pushed()->routes.size(), 1u);
    ASSERT_TRUE(p.client.pushed()->ipv4.has_value());
  }
  {
    // Announced with other white space, as the reader splits items.
    auto options = server_options();
    options.push_replies = {"PUSH_REPLY,route 10.9.0.0 255.255.0.0, push-continuation\t2",
                            "PUSH_REPLY,route 10.10.0.0 255.255.0.0,push-continuation\u00a02",
                            "PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0"};
    Pair p(client_profile(), options);
    auto r = p.negotiate();
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    EXPECT_EQ(p.client.pushed()->routes.size(), 2u);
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

// A session whose first negotiation has the server's reply and asked for
// the push, as the engine has it before the PUSH_REPLY; no TLS behind it.
// With `state` KeyExchangeSent it still awaits the reply.
Session awaiting_push(std::shared_ptr<FakeClock> clock, NegotiationState state = NegotiationState::PushRequested,
                      bool auth_user_pass = false) {
  auto profile = client_profile();
  profile.auth_user_pass = auth_user_pass;
  auto s = create_session(std::move(profile), 1420, true, std::move(clock));
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(start_negotiation(*s).has_value());
  EXPECT_TRUE(SessionTestAccess::key_exchange_sent(*s));
  if (state == NegotiationState::PushRequested) {
    std::array<std::uint8_t, 32> random1, random2;
    random1.fill(0x11);
    random2.fill(0x22);
    EXPECT_TRUE(SessionTestAccess::reply_taken(*s, random1, random2));
  }
  return std::move(*s);
}

Bytes bytes_of(std::string_view text) { return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

TEST(Session, ServerFedBuffersAreBounded) {
  // Messages as a server sends them, each handed over as one TLS read.
  auto continuation = [](std::size_t routes, std::size_t from, bool last) {
    std::string m = "PUSH_REPLY";
    for (std::size_t i = from; i < from + routes; ++i)
      m += fmt::format(",route 10.{}.{}.0 255.255.255.0", i / 256 % 256, i % 256);
    if (last) m += ",ifconfig 10.8.0.6 255.255.255.0";
    m += last ? ",push-continuation 1" : ",push-continuation 2";
    return m + std::string(1, '\0');
  };
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string error;  // empty: established
    std::size_t routes = 0;
    NegotiationState state = NegotiationState::PushRequested;
  };
  std::vector<Case> cases;
  // 8,000 routes in 400 messages of about 0.7 kB, as openvpn 2.6 cuts them.
  Case many{"8,000 routes in continuations", {}, "", 8000};
  for (std::size_t i = 0; i < 8000; i += 20) many.reads.push_back(continuation(20, i, i + 20 == 8000));
  cases.push_back(std::move(many));
  // Continuations that never end.
  Case endless{"push-continuation 2 forever", {}, "the server's PUSH_REPLY, with its continuations, is longer than "
                                                  "1048576 bytes"};
  for (std::size_t i = 0; i < 100; ++i) endless.reads.push_back(continuation(600, i * 600, false));
  cases.push_back(std::move(endless));
  // Text that never ends a message.
  cases.push_back({"128 kB without a zero byte", {std::string(100'000, 'A'), std::string(40'000, 'B')},
                   "the server sent more than 131072 bytes of control data without ending a message"});
  cases.push_back({"just within the bound", {std::string(131'072, 'A')}, "not established"});
  cases.push_back({"128 kB without a zero byte, before the key-method-2 reply",
                   {std::string(100'000, 'A'), std::string(40'000, 'B')},
                   "the server sent more than 131072 bytes of control data without ending a message",
                   0,
                   NegotiationState::KeyExchangeSent});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Session s = awaiting_push(clock, c.state);
    Result<void> r;
    for (const auto& read : c.reads) {
      r = handle_control_plaintext(s, bytes_of(read));
      if (!r) break;
    }
    if (r && !s.established()) r = fail("not established");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
      ASSERT_TRUE(s.pushed().has_value());
      EXPECT_EQ(s.pushed()->routes.size(), c.routes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(fmt::format("{:#}", r.error()), c.error);
    }
  }
}

TEST(Session, TextsTooLongForTheirLengthFieldAreRefused) {
  // The longest text a 16-bit length with its zero counts is 65,534 bytes.
  struct Case {
    std::size_t size;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {65534, ""},
      {65535, "the {} is 65535 bytes, longer than the 65534 a key-method-2 message can carry"},
      {70000, "the {} is 70000 bytes, longer than the 65534 a key-method-2 message can carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A renegotiation's password, as the server's token comes back.
    auto clock = std::make_shared<FakeClock>();
    auto profile = client_profile();
    profile.auth_user_pass = true;
    auto s = create_session(profile, 1420, true, clock);
    ASSERT_TRUE(s.has_value());
    const Negotiation renegotiation(1, true, true, Credentials{"", crypto::SecretString(std::string(c.size, 't'))},
                                    clock->monotonic());
    auto msg = build_key_method2_message(*s, renegotiation);
    if (c.error.empty()) {
      ASSERT_TRUE(msg.has_value()) << fmt::format("{:#}", msg.error());
      // The password's length field, after the options and the empty username.
      ByteReader r(msg->span().subspan(117));
      ByteReader options, username, password;
      ASSERT_TRUE(r.prefixed_u16be(options) && r.prefixed_u16be(username) && r.prefixed_u16be(password));
      EXPECT_EQ(password.remaining(), c.size + 1);
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(fmt::format("{:#}", msg.error()), fmt::format(fmt::runtime(c.error), "password"));
    }

    // The server pushing such a token is refused at once; one that fits
    // goes back as the password of the next renegotiation.
    Session pushed = awaiting_push(clock, NegotiationState::PushRequested, true);
    const std::string reply =
        "PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,auth-token " + std::string(c.size, 'k') + std::string(1, '\0');
    auto r = handle_control_plaintext(pushed, bytes_of(reply));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
      ASSERT_TRUE(start_renegotiation(pushed, false, 0).has_value());
      auto again = build_key_method2_message(pushed, *pushed.negotiation());
      ASSERT_TRUE(again.has_value()) << fmt::format("{:#}", again.error());
      ByteReader m(again->span().subspan(117));
      ByteReader options, username, password;
      ASSERT_TRUE(m.prefixed_u16be(options) && m.prefixed_u16be(username) && m.prefixed_u16be(password));
      EXPECT_EQ(username.remaining(), 1u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(password.rest().data()), password.remaining()),
                std::string(c.size, 'k') + std::string(1, '\0'));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(fmt::format("{:#}", r.error()),
                fmt::format("the server pushed an auth-token of {} bytes, longer than the 65534 that can be sent back",
                            c.size));
    }
  }
}

TEST(Session, NegotiationTimeoutsAreStrict) {
  auto clock = std::make_shared<FakeClock>();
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
  // Only the server's reset and its ACK reach the client; TLS then stalls.
  auto answers = p.server.receive(*first);
  for (const auto& d : answers) {
    if ((d[0] >> 3) == kControlHardResetServerV2 || (d[0] >> 3) == kAckV1) {
      ASSERT_TRUE(handle_control_datagram(p.client, d).has_value());
    }
  }
  ASSERT_EQ(p.client.negotiation()->state(), NegotiationState::Handshaking);
  p.clock->advance(30s);
  EXPECT_TRUE(session_tick(p.client, p.scratch).has_value());
  p.clock->advance(1ms);
  auto late = session_tick(p.client, p.scratch);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(as_session_error(late.error())->kind, SessionError::Kind::NegotiationTimeout);
}

// Server datagrams that all fail authentication: the timeout says how many
// and what to check, below its own message; the cause stays
// NegotiationTimeout.
TEST(Session, NegotiationTimeoutCountsServerDatagramsThatFailedAuthentication) {
  StaticKey other = counting_key(0);
  for (auto& b : other.key) b ^= 0x5A;
  struct Case {
    const char* name;
    TlsWrap wrap;
    StaticKey server_key;
    Digest server_digest;
  };
  const Case cases[] = {
      {"tls-auth, another key", TlsWrap::Auth, other, Digest::Sha256},
      {"tls-auth, the same direction as ours", TlsWrap::Auth, counting_key(1), Digest::Sha256},
      {"tls-auth, another digest", TlsWrap::Auth, counting_key(0), Digest::Sha1},
      {"tls-crypt, another key", TlsWrap::Crypt, other, Digest::Sha256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto s = create_session(client_profile(c.wrap), 1420, true, clock);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(start_negotiation(*s).has_value());
    auto server = new_control_channel(std::pair{c.wrap, c.server_key}, c.server_digest, 0x65000000);
    ASSERT_TRUE(server.has_value());
    queue_control_message(*server, kControlHardResetServerV2, 0, {});
    for (int i = 0; i < 3; ++i) {
      auto due = flush_send_queue(*server, clock->monotonic() + i * 1s);
      ASSERT_TRUE(due.has_value() && due->size() == 1);
      auto r = handle_control_datagram(*s, due->front());
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->empty());
    }
    std::vector<std::uint8_t> scratch(4352);
    clock->advance(10s + 1ms);
    auto r = session_tick(*s, scratch);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(as_session_error(r.error()), nullptr);
    EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::NegotiationTimeout);
    EXPECT_EQ(fmt::format("{}", r.error()), "the negotiation timed out");
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              "the negotiation timed out: 3 server datagrams failed authentication; check the tls-auth or tls-crypt "
              "key, its key direction and the auth digest against the server's");
  }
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
    ASSERT_TRUE(p.client.renegotiating());
    ASSERT_TRUE(p.exchange(std::move(*out)).has_value());
    for (int i = 0; i < 10 && p.client.renegotiating(); ++i) ASSERT_TRUE(p.tick().has_value());
    ASSERT_FALSE(p.client.renegotiating());
    ids.push_back(p.client.live_key_id());
    // The live key and exactly one retired key remain.
    int present = 0;
    for (std::uint8_t id = 0; id < 8; ++id) present += p.client.key(id) != nullptr;
    EXPECT_EQ(present, 2);
    ASSERT_EQ(p.client.retired_key_ids().size(), 1u);
    // Data flows under the new key once the server has sent under it.
    std::vector<std::uint8_t> out_buf(4352);
    ASSERT_TRUE(decrypt_inbound(p.client, p.server.seal(p.client.live_key_id(), ip_packet(0x32)), out_buf).has_value());
    auto sealed = encrypt_outbound(p.client, ip_packet(0x33), out_buf);
    ASSERT_TRUE(sealed.has_value() && sealed->has_value());
    EXPECT_EQ(out_buf[0] & 7, p.client.live_key_id());
  }
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 1}));
}

// A renegotiation whose server answered late: the next one is due reneg-sec
// after it completed, not after the key before it; outbound data keeps to
// the previous key for the grace after it; and the session still counts as
// established since its first key.
TEST(Session, RenegotiationTimesCountFromItsCompletion) {
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,reneg-sec 60"};
  Pair p(client_profile(), options);
  ASSERT_TRUE(p.negotiate().has_value());
  const auto established_at = p.client.established_at();
  ASSERT_TRUE(established_at.has_value());

  p.clock->advance(60s);
  auto soft = session_tick(p.client, p.scratch);
  ASSERT_TRUE(soft.has_value()) << fmt::format("{:#}", soft.error());
  ASSERT_TRUE(p.client.renegotiating());
  p.clock->advance(40s);
  ASSERT_TRUE(p.exchange(std::move(*soft)).has_value());
  for (int i = 0; i < 10 && p.client.renegotiating(); ++i) ASSERT_TRUE(p.tick(0ms).has_value());
  ASSERT_FALSE(p.client.renegotiating());
  ASSERT_EQ(p.client.live_key_id(), 1);
  EXPECT_EQ(p.client.established_at(), established_at);

  // Ticks alone, their datagrams kept from the server, so that a
  // renegotiation they start stays in flight.
  const auto tick = [&](Duration step) {
    p.clock->advance(step);
    return session_tick(p.client, p.scratch).has_value();
  };
  ASSERT_TRUE(tick(1s));
  EXPECT_FALSE(p.client.renegotiating());
  EXPECT_EQ(p.client.outbound_key_id(), 0);
  ASSERT_TRUE(tick(58s + 800ms));
  EXPECT_FALSE(p.client.renegotiating());
  EXPECT_EQ(p.client.outbound_key_id(), 1);
  ASSERT_TRUE(tick(200ms));
  EXPECT_TRUE(p.client.renegotiating());
  EXPECT_EQ(p.client.established_at(), established_at);
}

// A renegotiation has 120 s from its start, whether the server never
// answers its soft reset or answers it and then falls silent: the 10 s a
// first negotiation waits for the server's reset are not its limit.
TEST(Session, ARenegotiationWithASilentServerFailsAtTheEndOfItsWindow) {
  for (bool reset_answered : {false, true}) {
    SCOPED_TRACE(reset_answered ? "soft reset answered" : "no answer");
    auto options = server_options();
    // Long enough that only the renegotiation's own window ends it.
    options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,ping-restart 600"};
    Pair p(client_profile(), options);
    ASSERT_TRUE(p.negotiate().has_value());
    auto soft = start_renegotiation(p.client, false, 0);
    ASSERT_TRUE(soft.has_value());
    if (reset_answered) {
      // The server's ACK and soft reset arrive; nothing of the client's
      // reaches it again.
      for (const auto& d : p.server.receive(*soft)) ASSERT_TRUE(handle_control_datagram(p.client, d).has_value());
    }
    ASSERT_EQ(p.client.negotiation()->state(),
              reset_answered ? NegotiationState::Handshaking : NegotiationState::AwaitingReset);

    const Duration alive[] = {10s + 1ms, 30s + 1ms, 120s};
    Duration elapsed{};
    for (Duration at : alive) {
      p.clock->advance(at - elapsed);
      elapsed = at;
      auto r = session_tick(p.client, p.scratch);
      ASSERT_TRUE(r.has_value()) << fmt::format("at {} ms: {:#}", (at / 1ms), r.error());
      EXPECT_TRUE(p.client.renegotiating());
    }
    p.clock->advance(1ms);
    auto r = session_tick(p.client, p.scratch);
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(as_session_error(r.error()), nullptr) << fmt::format("{:#}", r.error());
    EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::NegotiationTimeout);
  }
}

// After a renegotiation outbound data stays under the previous key until
// the server shows it holds the new one: its first authenticated data
// packet under the new key id, or the grace of 2 s after the install. The
// previous key keeps opening meanwhile and afterwards.
TEST(Session, OutboundDataMovesToTheNewKeyOnceTheServerHoldsIt) {
  enum class Event { DataUnderNew, KeepAliveUnderNew, DataUnderOld, ForgedUnderNew, Wait };
  struct Case {
    const char* name;
    Event event;
    Duration after;  // time since the new key was installed
    bool moves;
  };
  const Case cases[] = {
      {"server data under the new key", Event::DataUnderNew, 0ms, true},
      {"server keep-alive under the new key", Event::KeepAliveUnderNew, 0ms, true},
      {"server data under the old key", Event::DataUnderOld, 0ms, false},
      {"forged packet under the new key id", Event::ForgedUnderNew, 0ms, false},
      {"no server data, just before the grace", Event::Wait, 1800ms, false},
      {"no server data, grace passed", Event::Wait, 2000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = server_options();
    options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,peer-id 3,cipher AES-256-GCM,ping 1"};
    Pair p(client_profile(), options);
    ASSERT_TRUE(p.negotiate().has_value());
    auto reneg = start_renegotiation(p.client, false, 0);
    ASSERT_TRUE(reneg.has_value());
    ASSERT_TRUE(p.exchange(std::move(*reneg)).has_value());
    // Completed by the tick that sends PUSH_REQUEST, without moving time.
    ASSERT_TRUE(p.tick(0ms).has_value());
    ASSERT_FALSE(p.client.renegotiating());
    ASSERT_EQ(p.client.live_key_id(), 1);

    std::vector<std::uint8_t> out(4352);
    std::vector<std::uint8_t> sealed;
    auto sealed_key = [&]() -> int {
      auto n = encrypt_outbound(p.client, ip_packet(0x33), out);
      if (!n || !n->has_value()) return -1;
      sealed.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(**n));
      return sealed[0] & 7;
    };
    EXPECT_EQ(sealed_key(), 0);

    switch (c.event) {
      case Event::DataUnderNew:
        ASSERT_TRUE(decrypt_inbound(p.client, p.server.seal(1, ip_packet(0x44)), out).has_value());
        break;
      case Event::KeepAliveUnderNew: {
        const std::vector<std::uint8_t> ping(kPingPayload.begin(), kPingPayload.end());
        auto r = decrypt_inbound(p.client, p.server.seal(1, ping), out);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        break;
      }
      case Event::DataUnderOld:
        ASSERT_TRUE(decrypt_inbound(p.client, p.server.seal(0, ip_packet(0x44)), out).has_value());
        break;
      case Event::ForgedUnderNew: {
        auto forged = p.server.seal(1, ip_packet(0x44));
        forged.back() ^= 1;
        ASSERT_TRUE(decrypt_inbound(p.client, forged, out).has_value());
        EXPECT_EQ(p.client.key(1)->dropped, 1u);
        break;
      }
      case Event::Wait: {
        // Keep-alives (ping 1) due meanwhile go under the key in use.
        const int before = p.server.keepalives;
        for (auto t = 0ms; t < c.after; t += 200ms) {
          p.clock->advance(200ms);
          auto ticked = session_tick(p.client, p.scratch);
          ASSERT_TRUE(ticked.has_value());
          for (const auto& d : *ticked) {
            if ((d[0] >> 3) == kDataV2) EXPECT_EQ(d[0] & 7, c.moves && t + 200ms >= c.after ? 1 : 0);
          }
          p.server.receive(*ticked);
        }
        EXPECT_GT(p.server.keepalives, before);
        break;
      }
    }
    EXPECT_EQ(sealed_key(), c.moves ? 1 : 0);
    EXPECT_EQ(p.client.outbound_key_id(), c.moves ? 1 : 0);
    // The server opens whatever the client seals.
    const auto delivered = p.server.delivered.size();
    p.server.receive({sealed});
    EXPECT_EQ(p.server.delivered.size(), delivered + 1);
    // The previous key keeps opening.
    auto old = decrypt_inbound(p.client, p.server.seal(0, ip_packet(0x55)), out);
    ASSERT_TRUE(old.has_value());
    EXPECT_TRUE(old->has_value());
  }
}

// A key still held back when the next renegotiation completes is put to use
// then; the one before it is dropped and at most two keys remain.
TEST(Session, AHeldBackKeyIsUsedOnceANewerOneIsReady) {
  Pair p(client_profile(), server_options());
  ASSERT_TRUE(p.negotiate().has_value());
  for (std::uint8_t expected_outbound : {0, 1}) {
    auto reneg = start_renegotiation(p.client, false, 0);
    ASSERT_TRUE(reneg.has_value());
    ASSERT_TRUE(p.exchange(std::move(*reneg)).has_value());
    ASSERT_TRUE(p.tick(0ms).has_value());
    ASSERT_FALSE(p.client.renegotiating());
    EXPECT_EQ(p.client.outbound_key_id(), expected_outbound);
  }
  EXPECT_EQ(p.client.live_key_id(), 2);
  EXPECT_EQ(p.client.retired_key_ids(), std::vector<std::uint8_t>{1});
  int present = 0;
  for (std::uint8_t id = 0; id < 8; ++id) present += p.client.key(id) != nullptr;
  EXPECT_EQ(present, 2);
  std::vector<std::uint8_t> out(4352);
  auto exit = build_exit_notification(p.client, out);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(out[0] & 7, 1);
  p.server.receive({std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*exit))});
  EXPECT_EQ(p.server.exit_notifications, 1);
}

// Wherever keys change, the keys held are the live key and at most one
// retired key, the previous live one, and outbound data goes under the live
// key or that retired key: installs under new ids, under the retired key's
// id and under the live key's own id, with and without the server showing
// it holds the live key in between.
TEST(Session, KeySlotsHoldTheLiveKeyAndAtMostTheLiveKeyBefore) {
  struct Step {
    std::uint8_t key_id;
    bool server_holds_it;  // outbound moves to the new key before the next step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"new ids, held back", {{0, false}, {1, false}, {2, false}, {3, false}}},
      {"new ids, taken up", {{0, true}, {1, true}, {2, true}}},
      {"the retired key's id again", {{0, false}, {1, false}, {0, false}, {1, true}, {0, true}}},
      {"the live key's own id", {{0, false}, {0, false}, {5, false}, {5, true}, {5, false}}},
      {"wrapping around", {{6, true}, {7, false}, {1, false}, {2, true}, {7, false}}},
  };
  auto clock = std::make_shared<FakeClock>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = create_session(client_profile(), 1420, true, clock);
    ASSERT_TRUE(s.has_value());
    KeyBlock block;
    std::optional<std::uint8_t> live_before;
    for (std::uint32_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      // The peer id tells this step's key from an older one under its id.
      SessionTestAccess::install_key(*s, new_data_channel(step.key_id, Cipher::Aes256Gcm, Digest::Sha1, block, i,
                                                          FramingMode::Disabled, Compression::Disabled, 1420));
      ASSERT_TRUE(s->established());
      EXPECT_EQ(s->live_key_id(), step.key_id);
      ASSERT_NE(s->key(step.key_id), nullptr);
      EXPECT_EQ(s->key(step.key_id)->peer_id, i);
      const std::vector<std::uint8_t>& retired = s->retired_key_ids();
      if (live_before && *live_before != step.key_id) {
        EXPECT_EQ(retired, std::vector<std::uint8_t>{*live_before});
        EXPECT_EQ(s->key(*live_before)->peer_id, i - 1);
      } else {
        EXPECT_LE(retired.size(), 1u);
      }
      for (std::uint8_t id = 0; id < 8; ++id) {
        const bool kept = id == step.key_id || std::find(retired.begin(), retired.end(), id) != retired.end();
        EXPECT_EQ(s->key(id) != nullptr, kept) << "key-id " << int(id);
      }
      for (std::uint8_t id : retired) EXPECT_NE(id, step.key_id);
      const std::uint8_t outbound = s->outbound_key_id();
      EXPECT_TRUE(outbound == s->live_key_id() || (!retired.empty() && outbound == retired.back()))
          << "outbound key-id " << int(outbound);
      // Until the server shows it holds the new key, outbound data stays
      // under the one it had.
      EXPECT_EQ(outbound, live_before.value_or(step.key_id));
      if (step.server_holds_it) {
        SessionTestAccess::move_outbound_to_live(*s);
        EXPECT_EQ(s->outbound_key_id(), step.key_id);
      }
      live_before = step.key_id;
    }
  }
}

// The rules session.hpp writes down, as a session shows them: established
// exactly when settings are in effect and the live key exists, the keys
// held the live key and at most one retired key, outbound data under one
// of them, and a negotiation's server randoms there once its reply is in.
void expect_session_rules(const Session& s) {
  EXPECT_EQ(s.settings().has_value(), s.established());
  const std::vector<std::uint8_t>& retired = s.retired_key_ids();
  EXPECT_LE(retired.size(), 1u);
  for (std::uint8_t id = 0; id < 8; ++id) {
    const bool held = (s.established() && id == s.live_key_id()) ||
                      std::find(retired.begin(), retired.end(), id) != retired.end();
    EXPECT_EQ(s.key(id) != nullptr, held) << "key-id " << int(id);
  }
  if (s.established()) EXPECT_NE(s.key(s.outbound_key_id()), nullptr);
  if (const auto& n = s.negotiation()) {
    const bool replied = n->state() >= NegotiationState::PushRequested;
    EXPECT_EQ(n->server_random1().has_value(), replied);
    EXPECT_EQ(n->server_random2().has_value(), replied);
  }
}

// Every state the test seam makes is one the session can be in; a
// renegotiation never waits with its reply in.
TEST(Session, StatesMadeForTestsKeepTheSessionsRules) {
  auto clock = std::make_shared<FakeClock>();
  const auto established = [&] {
    auto s = create_session(client_profile(), 1420, true, clock);
    EXPECT_TRUE(s.has_value());
    EXPECT_TRUE(SessionTestAccess::establish(
        *s, NegotiatedSettings{{}, kNoPeerId, 1400, Compression::Disabled, FramingMode::Disabled, Cipher::Aes256Gcm}));
    return std::move(*s);
  };
  const auto key = [](std::uint8_t key_id) {
    return new_data_channel(key_id, Cipher::Aes256Gcm, Digest::Sha1, KeyBlock{}, kNoPeerId, FramingMode::Disabled,
                            Compression::Disabled, 1420);
  };
  struct Case {
    const char* name;
    std::function<Session()> make;
  };
  const Case cases[] = {
      {"a first negotiation awaiting the reply", [&] { return awaiting_push(clock, NegotiationState::KeyExchangeSent); }},
      {"a first negotiation awaiting the push", [&] { return awaiting_push(clock); }},
      {"established with given settings", established},
      {"a renegotiation awaiting the reply",
       [&] {
         Session s = established();
         EXPECT_TRUE(start_renegotiation(s, false, 0).has_value());
         EXPECT_TRUE(SessionTestAccess::key_exchange_sent(s));
         EXPECT_FALSE(SessionTestAccess::reply_taken(s, {}, {}));
         return s;
       }},
      {"the live key near the end of its packet ids",
       [&] {
         Session s = established();
         EXPECT_TRUE(SessionTestAccess::live_key_sealed(s, 0xF0000001));
         EXPECT_EQ(s.key(0)->last_packet_id(), 0xF0000001u);
         return s;
       }},
      {"keys installed on a new session, the second under the first's id",
       [&] {
         auto s = create_session(client_profile(), 1420, true, clock);
         EXPECT_TRUE(s.has_value());
         SessionTestAccess::install_key(*s, key(3));
         SessionTestAccess::install_key(*s, key(3));
         return std::move(*s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_session_rules(c.make());
  }
}

// Without any renegotiation time, the live key is renewed once it has
// sealed more than 0xF0000000 packets, long before its ids run out.
TEST(Session, RenegotiatesWellBeforeThePacketIdRunsOut) {
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,reneg-sec 0"};
  Pair p(client_profile(), options);
  ASSERT_TRUE(p.negotiate().has_value());
  ASSERT_TRUE(p.client.key(0) != nullptr);
  ASSERT_TRUE(SessionTestAccess::live_key_sealed(p.client, 0xF0000000));
  ASSERT_TRUE(p.tick().has_value());
  EXPECT_FALSE(p.client.renegotiating());
  EXPECT_EQ(p.client.live_key_id(), 0);
  ASSERT_TRUE(SessionTestAccess::live_key_sealed(p.client, 0xF0000001));
  for (int i = 0; i < 10 && p.client.live_key_id() == 0; ++i) ASSERT_TRUE(p.tick().has_value());
  EXPECT_EQ(p.client.live_key_id(), 1);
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
    ASSERT_TRUE(p.client.settings().has_value());
    EXPECT_EQ(p.client.settings()->mtu, want);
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
  EXPECT_TRUE(p.client.renegotiating());
  EXPECT_EQ(p.client.negotiation()->key_id(), 5);
  ASSERT_TRUE(p.exchange(std::move(to_server)).has_value());
  for (int i = 0; i < 10 && p.client.renegotiating(); ++i) ASSERT_TRUE(p.tick().has_value());
  EXPECT_EQ(p.client.live_key_id(), 5);
  EXPECT_EQ(p.client.retired_key_ids(), std::vector<std::uint8_t>{0});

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

std::uint8_t opcode_of(const std::vector<std::uint8_t>& d) { return d.empty() ? 0 : d[0] >> 3; }

// Hands `datagrams` from the server to the client and the client's answers
// back until both go quiet; the server's datagrams of `opcode` on the way
// are kept in `seen`.
Result<void> deliver(Pair& p, const Datagrams& datagrams, std::uint8_t opcode, Datagrams& seen) {
  Datagrams to_client = datagrams;
  for (int round = 0; round < 50 && !to_client.empty(); ++round) {
    Datagrams to_server;
    for (const auto& d : to_client) {
      if (opcode_of(d) == opcode) seen.push_back(d);
      if (opcode_of(d) == kDataV1 || opcode_of(d) == kDataV2) continue;
      auto more = TL_TRY(handle_control_datagram(p.client, d));
      for (auto& m : more) to_server.push_back(std::move(m));
    }
    to_client = p.server.receive(to_server);
  }
  return {};
}

// The first negotiation; the server's hard reset is kept in `seen`.
Result<void> negotiate_keeping(Pair& p, std::uint8_t opcode, Datagrams& seen) {
  auto first = TL_TRY(start_negotiation(p.client));
  TL_TRY(deliver(p, p.server.receive(first), opcode, seen));
  for (int i = 0; i < 20 && !p.client.established(); ++i) TL_TRY(p.tick());
  if (!p.client.established()) return fail("not established");
  return {};
}

// A renegotiation, started by the server under `key_id` or else by the
// client, run to its end; the server's datagrams of `opcode` are kept.
Result<void> renegotiate(Pair& p, std::optional<std::uint8_t> key_id, std::uint8_t opcode, Datagrams& seen) {
  p.clock->advance(1s);
  if (key_id) {
    TL_TRY(deliver(p, p.server.soft_reset(*key_id), opcode, seen));
  } else {
    auto out = TL_TRY(start_renegotiation(p.client, false, 0));
    TL_TRY(deliver(p, p.server.receive(out), opcode, seen));
  }
  for (int i = 0; i < 10 && p.client.renegotiating(); ++i) TL_TRY(p.tick());
  if (p.client.renegotiating()) return fail("the renegotiation did not end");
  return {};
}

// Authentic server datagrams sent again later, each where it would do harm,
// are dropped and counted under tls-auth and tls-crypt. A soft reset for
// the live key id sent anew (no replay) is acknowledged and otherwise
// ignored by the session's own rule, with no wrapping too.
TEST(Session, ServerControlDatagramsSentAgain) {
  struct Case {
    const char* name;
    bool replay;
    // Brings the pair to where the datagram comes again and returns it.
    std::function<Result<std::vector<std::uint8_t>>(Pair&)> setup;
    // What the datagram must not have changed.
    std::function<void(const Pair&)> check;
  };
  const Case cases[] = {
      {"soft reset of an earlier key id, later", true,
       [](Pair& p) -> Result<std::vector<std::uint8_t>> {
         Datagrams soft, none;
         TL_TRY(negotiate_keeping(p, kControlSoftResetV1, none));
         TL_TRY(renegotiate(p, 5, kControlSoftResetV1, soft));
         TL_TRY(renegotiate(p, std::nullopt, kControlSoftResetV1, none));
         if (soft.empty()) return fail("no soft reset seen");
         return soft.front();
       },
       [](const Pair& p) {
         EXPECT_FALSE(p.client.renegotiating());
         EXPECT_EQ(p.client.live_key_id(), 6);
         EXPECT_EQ(p.client.negotiation()->key_id(), 6);
       }},
      {"hard reset during a renegotiation", true,
       [](Pair& p) -> Result<std::vector<std::uint8_t>> {
         Datagrams hard;
         TL_TRY(negotiate_keeping(p, kControlHardResetServerV2, hard));
         TL_TRY(start_renegotiation(p.client, false, 0));
         if (hard.empty()) return fail("no hard reset seen");
         return hard.front();
       },
       [](const Pair& p) {
         EXPECT_TRUE(p.client.renegotiating());
         EXPECT_EQ(p.client.channel().send_queue().size(), 1u);
       }},
      {"ack of a packet of an earlier key id, once the key ids come round", true,
       [](Pair& p) -> Result<std::vector<std::uint8_t>> {
         Datagrams acks, none;
         TL_TRY(negotiate_keeping(p, kAckV1, none));
         TL_TRY(renegotiate(p, std::nullopt, kAckV1, acks));  // key 1: our soft reset, packet 0, acknowledged
         TL_TRY(renegotiate(p, 0, kAckV1, none));             // the server takes key 0 again
         TL_TRY(start_renegotiation(p.client, false, 0));     // key 1 again: a new soft reset, packet 0
         // The server's first ACK under key 1 is the one of our soft reset.
         if (acks.empty() || (acks.front()[0] & 7) != 1) return fail("no ack of our soft reset seen");
         return acks.front();
       },
       [](const Pair& p) {
         ASSERT_EQ(p.client.channel().send_queue().size(), 1u);
         EXPECT_EQ(p.client.channel().send_queue()[0].packet.opcode, kControlSoftResetV1);
       }},
      {"soft reset for the live key id, sent anew", false,
       [](Pair& p) -> Result<std::vector<std::uint8_t>> {
         Datagrams none;
         TL_TRY(negotiate_keeping(p, kControlSoftResetV1, none));
         TL_TRY(renegotiate(p, 5, kControlSoftResetV1, none));
         auto again = p.server.soft_reset(5);
         if (again.size() != 1) return fail("not one soft reset");
         return again.front();
       },
       [](const Pair& p) {
         EXPECT_FALSE(p.client.renegotiating());
         EXPECT_EQ(p.client.live_key_id(), 5);
         EXPECT_EQ(p.client.negotiation()->key_id(), 5);
         EXPECT_EQ(p.client.negotiation()->state(), NegotiationState::Established);
       }},
  };
  const auto run = [](const Case& c, std::optional<TlsWrap> wrap) {
    SCOPED_TRACE(fmt::format("{}, {}", c.name, wrap ? to_name(*wrap) : "plain"));
    Pair p(client_profile(wrap), server_options(wrap));
    auto datagram = c.setup(p);
    ASSERT_TRUE(datagram.has_value()) << fmt::format("{:#}", datagram.error());
    const auto last_received = p.client.last_received();
    p.clock->advance(1s);
    auto r = handle_control_datagram(p.client, *datagram);
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    if (c.replay) {
      EXPECT_TRUE(r->empty());
      EXPECT_EQ(p.client.channel().rejected().replayed, 1u);
      EXPECT_EQ(p.client.last_received(), last_received);
    } else {
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(opcode_of(r->front()), kAckV1);
      EXPECT_EQ(p.client.channel().rejected().replayed, 0u);
    }
    c.check(p);
  };
  for (const auto& c : cases) {
    for (std::optional<TlsWrap> wrap :
         {std::optional<TlsWrap>{}, std::optional(TlsWrap::Auth), std::optional(TlsWrap::Crypt)}) {
      if (c.replay && !wrap) continue;  // nothing tells a replay without a wrapper
      run(c, wrap);
    }
  }
}

// A server that starts again (a new session id, a later wrapper time) ends
// a renegotiation as before; the hard reset of a session older than the
// one in use is no restart and is dropped.
TEST(Session, RestartedServerIsRecognisedAndAnOlderSessionIsNot) {
  for (TlsWrap wrap : {TlsWrap::Auth, TlsWrap::Crypt}) {
    SCOPED_TRACE(to_name(wrap));
    Pair p(client_profile(wrap), server_options(wrap));
    ASSERT_TRUE(p.negotiate().has_value());
    ASSERT_TRUE(start_renegotiation(p.client, false, 0).has_value());
    for (const auto& d : p.server.restart(0x65000000 - 60)) {
      auto r = handle_control_datagram(p.client, d);
      ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
      EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(p.client.channel().rejected().replayed, 1u);
    EXPECT_TRUE(p.client.renegotiating());

    const auto restarted = p.server.restart(0x65000000 + 60);
    ASSERT_EQ(restarted.size(), 1u);
    auto r = handle_control_datagram(p.client, restarted.front());
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(as_session_error(r.error()), nullptr) << fmt::format("{:#}", r.error());
    EXPECT_EQ(as_session_error(r.error())->kind, SessionError::Kind::StaleSession);
  }
}

// Server datagrams of the session `server` made to acknowledge a packet of
// the client session `client` where they acknowledged nothing, and sealed
// again, as anyone holding the static key can.
Datagrams acknowledging(TlsWrap wrap, const Datagrams& datagrams, const SessionId& client, const SessionId& server) {
  auto reader = testing::fixed_channel(std::pair{wrap, counting_key(1)}, Digest::Sha256);
  ControlChannelTestAccess::set_local_session_id(reader, client);
  reader.accept_server_session(server);
  auto writer = testing::fixed_channel(std::pair{wrap, counting_key(0)}, Digest::Sha256);
  Datagrams out;
  for (const auto& d : datagrams) {
    auto packet = unwrap_control_datagram(reader, d);
    EXPECT_TRUE(packet.has_value());
    if (!packet) continue;
    if (packet->acks.empty()) {
      packet->acks = {0};
      packet->remote_session_id = client;
    }
    out.push_back(wrap_control_packet(writer, *packet).value_or(std::vector<std::uint8_t>{}));
  }
  return out;
}

// The server datagrams of a first connection, played back to a second
// client before its server's hard reset, are dropped and counted, and the
// second negotiation completes: as they were sent (the scripted server's
// hard reset and TLS records acknowledge nothing; its ACKs, in P_ACK_V1s of
// their own, are left out) and each made to acknowledge the first client
// session. So is the new server's own hard reset while nothing shows that
// it answers this client; sent again after the server's ACK, it is taken.
TEST(Session, AnEarlierConnectionsServerDatagramsAreDropped) {
  for (TlsWrap wrap : {TlsWrap::Auth, TlsWrap::Crypt}) {
    for (bool with_acks : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", to_name(wrap), with_acks ? "with ACKs" : "without ACKs"));
      Pair first(client_profile(wrap), server_options(wrap));
      Datagrams sent;
      first.from_server = &sent;
      ASSERT_TRUE(first.negotiate().has_value());
      const SessionId first_client = first.client.channel().local_session_id();
      const SessionId first_server = *first.client.channel().remote_session_id();
      Datagrams played;
      std::copy_if(sent.begin(), sent.end(), std::back_inserter(played), [&](const auto& d) {
        return opcode_of(d) != kDataV1 && opcode_of(d) != kDataV2 && (with_acks || opcode_of(d) != kAckV1);
      });
      if (with_acks) played = acknowledging(wrap, played, first_client, first_server);
      ASSERT_TRUE(std::any_of(played.begin(), played.end(),
                              [](const auto& d) { return opcode_of(d) == kControlHardResetServerV2; }));
      ASSERT_GE(std::count_if(played.begin(), played.end(), [](const auto& d) { return opcode_of(d) == kControlV1; }),
                3);

      Pair second(client_profile(wrap), server_options(wrap));
      auto hello = start_negotiation(second.client);
      ASSERT_TRUE(hello.has_value());
      const Datagrams answer = second.server.receive(*hello);
      Datagrams to_server;
      for (const Datagrams* batch : std::initializer_list<const Datagrams*>{&played, &answer}) {
        for (const auto& d : *batch) {
          auto r = handle_control_datagram(second.client, d);
          ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
          to_server.insert(to_server.end(), r->begin(), r->end());
        }
      }
      ASSERT_TRUE(second.exchange(std::move(to_server)).has_value());
      for (int i = 0; i < 20 && !second.client.established(); ++i) ASSERT_TRUE(second.tick().has_value());
      EXPECT_TRUE(second.client.established());
      EXPECT_EQ(second.client.channel().rejected().unknown_session, played.size());
      EXPECT_TRUE(second.client.channel().reorder().empty());
    }
  }

  Pair p(client_profile(TlsWrap::Auth), server_options(TlsWrap::Auth));
  auto hello = start_negotiation(p.client);
  ASSERT_TRUE(hello.has_value());
  const Datagrams answer = p.server.receive(*hello);
  ASSERT_EQ(answer.size(), 2u);
  ASSERT_EQ(opcode_of(answer[0]), kAckV1);
  ASSERT_EQ(opcode_of(answer[1]), kControlHardResetServerV2);
  auto early = handle_control_datagram(p.client, answer[1]);
  ASSERT_TRUE(early.has_value());
  EXPECT_TRUE(early->empty());
  EXPECT_EQ(p.client.channel().rejected().unknown_session, 1u);
  EXPECT_FALSE(p.client.channel().remote_session_id().has_value());
  ASSERT_TRUE(handle_control_datagram(p.client, answer[0]).has_value());
  p.clock->advance(200ms);
  Datagrams to_server;
  for (const auto& d : p.server.tick()) {
    auto r = handle_control_datagram(p.client, d);
    ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    to_server.insert(to_server.end(), r->begin(), r->end());
  }
  EXPECT_TRUE(p.client.channel().remote_session_id().has_value());
  ASSERT_TRUE(p.exchange(std::move(to_server)).has_value());
  for (int i = 0; i < 20 && !p.client.established(); ++i) ASSERT_TRUE(p.tick().has_value());
  EXPECT_TRUE(p.client.established());
}

// The client's acknowledgement of the server's reset is lost, and so is
// everything after it, as a server that makes no session before that
// acknowledgement drops it: each re-send of the client's control packets
// goes out behind a fresh P_ACK_V1 of the reset (a replay check takes each).
// Once the server's next packets are in, such a P_ACK_V1 names the last four
// of them, newest first, and none goes with a flush right after an ACK.
// Alike for the hard reset of the first negotiation and the soft reset of
// a renegotiation either side starts.
TEST(Session, LostAcksAreMadeGoodByAcknowledgingTheServersLatestPacketsAgain) {
  struct Case {
    const char* name;
    std::uint8_t key_id;
    // The server's datagrams that carry its reset.
    std::function<Result<Datagrams>(Pair&)> reset;
  };
  const Case cases[] = {
      {"hard reset", 0,
       [](Pair& p) -> Result<Datagrams> { return p.server.receive(TL_TRY(start_negotiation(p.client))); }},
      {"soft reset, client renegotiation", 1,
       [](Pair& p) -> Result<Datagrams> {
         TL_TRY(p.negotiate());
         p.clock->advance(1s);
         return p.server.receive(TL_TRY(start_renegotiation(p.client, false, 0)));
       }},
      {"soft reset, server renegotiation", 5,
       [](Pair& p) -> Result<Datagrams> {
         TL_TRY(p.negotiate());
         p.clock->advance(1s);
         return p.server.soft_reset(5);
       }},
  };
  const auto count = [](const Datagrams& ds, std::uint8_t opcode) {
    return std::count_if(ds.begin(), ds.end(), [&](const auto& d) { return opcode_of(d) == opcode; });
  };
  // The client's datagrams for `from_server`.
  const auto answer = [](Pair& p, const Datagrams& from_server) -> Result<Datagrams> {
    Datagrams out;
    for (const auto& d : from_server) {
      auto r = TL_TRY(handle_control_datagram(p.client, d));
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  // A tick 200 ms on: every unacknowledged packet goes out again, behind a
  // P_ACK_V1 that the server reads and whose ACKs are returned.
  const auto resend = [&](Pair& p, std::uint8_t key_id, Datagrams& resent) -> std::vector<std::uint32_t> {
    p.clock->advance(200ms);
    auto r = session_tick(p.client, p.scratch);
    EXPECT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
    if (!r || r->empty()) return {};
    resent = std::move(*r);
    auto ack = unwrap_control_datagram(p.server.channel(), resent.front());
    EXPECT_TRUE(ack.has_value()) << ack.error().text();
    if (!ack) return {};
    EXPECT_EQ(ack->opcode, kAckV1);
    EXPECT_EQ(ack->key_id, key_id);
    EXPECT_EQ(ack->session_id, p.client.channel().local_session_id());
    EXPECT_EQ(ack->remote_session_id, p.server.channel().local_session_id());
    EXPECT_EQ(count(resent, kAckV1), 1);
    resent.erase(resent.begin());
    return ack->acks;
  };
  for (const Case& c : cases) {
    for (std::optional<TlsWrap> wrap :
         {std::optional<TlsWrap>{}, std::optional(TlsWrap::Auth), std::optional(TlsWrap::Crypt)}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, wrap ? to_name(*wrap) : "plain"));
      Pair p(client_profile(wrap), server_options(wrap));
      auto from_server = c.reset(p);
      ASSERT_TRUE(from_server.has_value()) << fmt::format("{:#}", from_server.error());
      auto first = answer(p, *from_server);
      ASSERT_TRUE(first.has_value()) << fmt::format("{:#}", first.error());
      // The acknowledgement once, then the client's first TLS records; all lost.
      ASSERT_EQ(count(*first, kAckV1), 1);
      ASSERT_EQ(opcode_of(first->front()), kAckV1);
      const auto records = count(*first, kControlV1);
      ASSERT_GE(records, 1);
      Datagrams resent;
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(resend(p, c.key_id, resent), std::vector<std::uint32_t>{0});
        EXPECT_EQ(count(resent, kControlV1), records);
      }

      // The last re-sends reach the server, and its answer the client; the
      // client's reply is lost, so its packets go out again.
      const Datagrams server_answer = p.server.receive(resent);
      const auto server_packets = static_cast<std::uint32_t>(count(server_answer, kControlV1));
      ASSERT_GE(server_packets, 1u);
      auto second = answer(p, server_answer);
      ASSERT_TRUE(second.has_value()) << fmt::format("{:#}", second.error());
      ASSERT_GE(count(*second, kControlV1), 1);
      std::vector<std::uint32_t> latest;
      for (std::uint32_t id = server_packets + 1; id-- > 0 && latest.size() < kAcksSentAgain;) latest.push_back(id);
      EXPECT_EQ(resend(p, c.key_id, resent), latest);
      EXPECT_EQ(count(resent, kControlV1), count(*second, kControlV1));
      ASSERT_TRUE(p.exchange(resent).has_value());
      for (int i = 0; i < 20 && !(p.client.established() && !p.client.renegotiating()); ++i)
        ASSERT_TRUE(p.tick().has_value());
      EXPECT_TRUE(p.client.established());
      EXPECT_FALSE(p.client.renegotiating());
      EXPECT_EQ(p.client.live_key_id(), c.key_id);
    }
  }
}

// The client's ACK of the server's last packet of a renegotiation is lost,
// and nothing of the client's is due after it: a server that installs the
// new key only once that packet is acknowledged would wait for its own
// re-send. The client's next timer ticks acknowledge it again on their own,
// on the first kAckAgainTicks ticks and no more while the server is silent.
TEST(Session, TheServersLastPacketIsAcknowledgedAgainOnTheNextTicks) {
  struct Case {
    const char* name;
    std::uint8_t key_id;
    std::function<Result<Datagrams>(Pair&)> start;
  };
  const Case cases[] = {
      {"server renegotiation", 5, [](Pair& p) -> Result<Datagrams> { return p.server.soft_reset(5); }},
      {"client renegotiation", 1,
       [](Pair& p) -> Result<Datagrams> { return p.server.receive(TL_TRY(start_renegotiation(p.client, false, 0))); }},
  };
  const auto only_acks = [](const Datagrams& ds) {
    return !ds.empty() && std::all_of(ds.begin(), ds.end(), [](const auto& d) { return opcode_of(d) == kAckV1; });
  };
  for (const Case& c : cases) {
    for (std::optional<TlsWrap> wrap :
         {std::optional<TlsWrap>{}, std::optional(TlsWrap::Auth), std::optional(TlsWrap::Crypt)}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, wrap ? to_name(*wrap) : "plain"));
      Pair p(client_profile(wrap), server_options(wrap));
      ASSERT_TRUE(p.negotiate().has_value());
      p.clock->advance(1s);
      auto to_client = c.start(p);
      ASSERT_TRUE(to_client.has_value()) << fmt::format("{:#}", to_client.error());
      // Until the client, done, answers with ACKs alone: those are lost.
      bool lost = false;
      for (int round = 0; round < 50 && !lost && !to_client->empty(); ++round) {
        Datagrams to_server;
        for (const auto& d : *to_client) {
          auto r = handle_control_datagram(p.client, d);
          ASSERT_TRUE(r.has_value()) << fmt::format("{:#}", r.error());
          to_server.insert(to_server.end(), r->begin(), r->end());
        }
        lost = !p.client.renegotiating() && only_acks(to_server);
        if (!lost) *to_client = p.server.receive(to_server);
      }
      ASSERT_TRUE(lost);
      EXPECT_EQ(p.client.live_key_id(), c.key_id);
      ASSERT_FALSE(p.server.channel().send_queue().empty());

      int acks = 0;
      for (int tick = 0; tick < 10; ++tick) {
        p.clock->advance(200ms);
        auto out = session_tick(p.client, p.scratch);
        ASSERT_TRUE(out.has_value()) << fmt::format("{:#}", out.error());
        if (out->empty()) continue;
        ASSERT_TRUE(only_acks(*out));
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ(out->front()[0] & 7, c.key_id);
        ++acks;
        EXPECT_TRUE(p.server.receive(*out).empty());
        EXPECT_TRUE(p.server.channel().send_queue().empty());
      }
      EXPECT_EQ(acks, static_cast<int>(kAckAgainTicks));
    }
  }
}

TEST(Session, StrayDatagramsAreDroppedQuietly) {
  for (TlsWrap wrap : {TlsWrap::Auth, TlsWrap::Crypt}) {
    Pair p(client_profile(wrap), server_options(wrap));
    ASSERT_TRUE(p.negotiate().has_value());
    auto before = p.client.last_received();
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
    EXPECT_EQ(p.client.last_received(), before);  // unauthenticated traffic is no sign of life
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
  EXPECT_EQ(p.client.key(0)->replayed, 1u);
  auto tampered = p.server.seal(0, ip_packet(0x45));
  tampered.back() ^= 1;
  auto t = decrypt_inbound(p.client, tampered, out);
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->has_value());
  EXPECT_EQ(p.client.key(0)->dropped, 1u);

  auto exit = build_exit_notification(p.client, out);
  ASSERT_TRUE(exit.has_value());
  p.server.receive({std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*exit))});
  EXPECT_EQ(p.server.exit_notifications, 1);
}

TEST(Session, TlsOutputMadeWhileReadingGoesOutAtOnce) {
  Pair p(client_profile(), server_options());
  ASSERT_TRUE(p.negotiate().has_value());
  Datagrams answer;
  for (const auto& d : p.server.key_update()) {
    auto more = handle_control_datagram(p.client, d);
    ASSERT_TRUE(more.has_value()) << fmt::format("{:#}", more.error());
    for (auto& m : *more) answer.push_back(std::move(m));
  }
  // The client's own key update answers in the same step as the ACK.
  EXPECT_TRUE(
      std::any_of(answer.begin(), answer.end(), [](const auto& d) { return !d.empty() && (d[0] >> 3) == kControlV1; }));
}

TEST(Session, SecretsLeaveNoCopyInFreedMemory) {
  // OpenSSL's freed blocks are searched too: it decrypts the records into
  // buffers of its own.
  ASSERT_TRUE(tarnlink::testing::openssl_allocations_counted());
  // A PUSH_REPLY in two parts, long enough to make every buffer on its way
  // grow, with the auth token in the last.
  const std::string token = "T0ken-that-must-not-outlive-its-storage";
  std::string routes;
  for (int i = 0; i < 60; ++i) routes += fmt::format(",route 10.9.{}.0 255.255.255.0", i);
  auto options = server_options();
  options.push_replies = {"PUSH_REPLY" + routes + ",push-continuation 2",
                          "PUSH_REPLY,auth-token " + token + routes + ",ifconfig 10.8.0.6 255.255.255.0"};
  Pair p(client_profile(), options);
  p.watched = token;
  ASSERT_TRUE(p.negotiate().has_value());
  ASSERT_TRUE(p.client.pushed() && p.client.pushed()->auth_token);
  EXPECT_EQ(p.client.pushed()->auth_token->view(), token);
  // Once read, the PUSH_REPLY is gone from the buffer that took it too,
  // spare room included, though that buffer lives on with the negotiation.
  const Bytes storage = SessionTestAccess::plaintext_storage(p.client);
  ASSERT_GT(storage.size(), token.size());
  EXPECT_TRUE(std::search(storage.begin(), storage.end(), token.begin(), token.end()) == storage.end())
      << "the token is still in the plaintext buffer's storage";
  // The session goes as a stopped tunnel's does.
  p.client_call([&] {
    Session gone = std::move(p.client);
    return 0;
  });
  EXPECT_EQ(p.freed_with_secret, 0);

  // The server's randoms go with their negotiation, and with their session.
  std::array<std::uint8_t, 32> random{};
  random.fill(0x5C);
  auto held = std::make_unique<Session>(awaiting_push(p.clock, NegotiationState::KeyExchangeSent));
  ASSERT_TRUE(SessionTestAccess::reply_taken(*held, random, random));
  tarnlink::testing::watch_freed_memory(std::string_view(reinterpret_cast<const char*>(random.data()), random.size()));
  held.reset();
  tarnlink::testing::watch_freed_memory({});
  EXPECT_EQ(tarnlink::testing::freed_blocks_with_marker(), 0);
  // And with a negotiation that replaces theirs.
  Session replaced = awaiting_push(p.clock, NegotiationState::KeyExchangeSent);
  ASSERT_TRUE(SessionTestAccess::reply_taken(replaced, random, random));
  replaced = awaiting_push(p.clock, NegotiationState::KeyExchangeSent);
  ASSERT_FALSE(replaced.negotiation()->server_random1().has_value());
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&*replaced.negotiation());
  EXPECT_EQ(std::search(raw, raw + sizeof(Negotiation), random.begin(), random.end()), raw + sizeof(Negotiation));
}

TEST(Session, AuthTokenIsRedactedForLogs) {
  std::vector<std::string_view> items = {"PUSH_REPLY", " auth-token SECRET ", "auth-token", "auth-tokens x",
                                         " route 10.0.0.0 255.0.0.0"};
  EXPECT_EQ(redact_auth_token(items),
            (std::vector<std::string>{"PUSH_REPLY", "auth-token <redacted>", "auth-token <redacted>", "auth-tokens x",
                                      "route 10.0.0.0 255.0.0.0"}));

  // Every white space the PUSH_REPLY reader splits at hides the token, and
  // the reader does take it as the token.
  for (std::string_view space : {"\v", "\f", "\r", "\u0085", "\u00a0", "\u2003", "\u3000", "\u00a0 \t"}) {
    const std::string item = "auth-token" + std::string(space) + "SECRET";
    SCOPED_TRACE(item);
    EXPECT_EQ(redact_auth_token({item}), std::vector<std::string>{"auth-token <redacted>"});
    auto parsed = parse_push_reply("PUSH_REPLY," + item);
    ASSERT_TRUE(parsed.has_value()) << fmt::format("{:#}", parsed.error());
    ASSERT_TRUE(parsed->auth_token.has_value());
    EXPECT_EQ(parsed->auth_token->view(), "SECRET");
  }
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
