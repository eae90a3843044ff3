#include "wgengine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "test_util.hpp"
#include "wgengine/messages.hpp"

using namespace tarnlink::wg;
using tarnlink::Bytes;
using tarnlink::Duration;
using tarnlink::FakeClock;
using tarnlink::MutBytes;
using tarnlink::crypto::random_bytes;
using namespace std::chrono_literals;
using wgtest::ipv4;
using wgtest::ipv6;
using wgtest::Kind;
using wgtest::Res;
using wgtest::res;
namespace wire = wgtest::wire;

namespace {

using Packet = std::vector<std::uint8_t>;

Limits test_limits() {
  Limits l;
  l.rekey_jitter_max = Duration::zero();
  return l;
}

struct Endpoint {
  std::unique_ptr<Session> s;
  std::array<std::uint8_t, kMaxDatagram> buf{};
  Key priv{}, pub{};
};

// Two sessions, "a" and "b", configured for each other on one fake clock.
class SessionPair : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Endpoint a, b;

  void SetUp() override { make(); }

  void make(Limits limits = test_limits(), std::optional<std::uint16_t> keepalive_a = {}, std::optional<Key> psk_a = {},
            std::optional<Key> psk_b = {}) {
    a.priv = x25519_generate();
    b.priv = x25519_generate();
    ASSERT_TRUE(x25519_public(a.priv, a.pub));
    ASSERT_TRUE(x25519_public(b.priv, b.pub));
    a.s = create(a.priv, b.pub, psk_a, keepalive_a, 1, limits);
    b.s = create(b.priv, a.pub, psk_b, {}, 2, limits);
  }

  std::unique_ptr<Session> create(const Key& priv, const Key& peer, std::optional<Key> psk,
                                  std::optional<std::uint16_t> keepalive, std::uint32_t index, Limits limits) {
    SessionConfig c;
    c.static_private = priv;
    c.peer_public = peer;
    c.preshared_key = psk;
    c.persistent_keepalive_seconds = keepalive;
    c.session_index = index;
    c.clock = clock;
    c.limits = limits;
    auto s = Session::create(c);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }

  static Packet net(const wgtest::AnyRes& r) {
    EXPECT_EQ(r.kind, Kind::WriteToNetwork) << error_name(r.error);
    return {r.data.begin(), r.data.end()};
  }
  static Packet tun(const wgtest::AnyRes& r, Kind kind = Kind::WriteToTunnelV4) {
    EXPECT_EQ(r.kind, kind) << error_name(r.error);
    return {r.data.begin(), r.data.end()};
  }
  static void expect_error(const wgtest::AnyRes& r, EngineError e) {
    EXPECT_EQ(r.kind, Kind::Error);
    EXPECT_EQ(error_name(r.error), error_name(e));
  }

  Res decap(Endpoint& e, const Packet& p) { return res(e.s->decapsulate(p, e.buf)); }
  Res encap(Endpoint& e, const Packet& p) { return res(e.s->encapsulate(p, e.buf)); }
  Res flush(Endpoint& e) { return res(e.s->decapsulate({}, e.buf)); }
  Res timers(Endpoint& e) { return res(e.s->update_timers(e.buf)); }

  // Full handshake started by `from`, ending with the confirming keepalive
  // received by `to`.
  void handshake(Endpoint& from, Endpoint& to) {
    const Packet init = net(from.s->format_handshake_initiation(from.buf, true));
    ASSERT_EQ(init.size(), wire::init::kSize);
    const Packet resp = net(decap(to, init));
    ASSERT_EQ(resp.size(), wire::resp::kSize);
    const Packet keepalive = net(decap(from, resp));
    ASSERT_EQ(keepalive.size(), wire::data::kMinSize);
    ASSERT_EQ(decap(to, keepalive).kind, Kind::Done);
  }

  // Sends `p` from one side and checks the other side gets it back intact.
  void roundtrip(Endpoint& from, Endpoint& to, const Packet& p, Kind kind = Kind::WriteToTunnelV4) {
    const Packet wire = net(encap(from, p));
    EXPECT_EQ(wire.size() % 16, 0u);
    EXPECT_EQ(tun(decap(to, wire), kind), p);
  }
};

TEST_F(SessionPair, HandshakeThenDataBothWays) {
  EXPECT_FALSE(a.s->stats().since_last_handshake);
  handshake(a, b);
  for (std::size_t len : {20u, 33u, 1420u}) {
    roundtrip(a, b, ipv4(len));
    roundtrip(b, a, ipv4(len, 0x11));
  }
  roundtrip(a, b, ipv6(40), Kind::WriteToTunnelV6);
  roundtrip(b, a, ipv6(1420), Kind::WriteToTunnelV6);

  const auto sa = a.s->stats();
  const auto sb = b.s->stats();
  ASSERT_TRUE(sa.since_last_handshake);
  EXPECT_EQ(*sa.since_last_handshake, 0ns);
  EXPECT_EQ(sa.tx_bytes, 20u + 33 + 1420 + 40);
  EXPECT_EQ(sb.rx_bytes, sa.tx_bytes);
  EXPECT_EQ(sa.rx_bytes, sb.tx_bytes);
  clock->advance(3s);
  EXPECT_EQ(*a.s->stats().since_last_handshake, 3s);
}

TEST_F(SessionPair, ResponderSendsOnlyAfterConfirmation) {
  const Packet init = net(a.s->format_handshake_initiation(a.buf, false));
  // A second request within REKEY_TIMEOUT yields nothing unless forced.
  EXPECT_EQ(res(a.s->format_handshake_initiation(a.buf, false)).kind, Kind::Done);
  const Packet resp = net(decap(b, init));
  // b's keypair is unconfirmed: its packet waits, and b itself asks for a
  // handshake since it has no session to send on.
  const Packet b_init = net(encap(b, ipv4(60)));
  EXPECT_EQ(b_init.size(), wire::init::kSize);
  const Packet keepalive = net(decap(a, resp));
  EXPECT_EQ(decap(b, keepalive).kind, Kind::Done);
  // Now confirmed, the queued packet leaves on the next timer tick.
  const Packet data = net(timers(b));
  EXPECT_EQ(tun(decap(a, data)), ipv4(60));
}

TEST_F(SessionPair, PacketsQueuedBeforeTheHandshakeAreReleasedInOrder) {
  const Packet init = net(encap(a, ipv4(100, 1)));
  EXPECT_EQ(init.size(), wire::init::kSize);
  EXPECT_EQ(encap(a, ipv4(200, 2)).kind, Kind::Done);  // handshake already in flight
  EXPECT_EQ(encap(a, ipv6(300, 3)).kind, Kind::Done);
  EXPECT_EQ(flush(a).kind, Kind::Done);  // nothing to release yet

  const Packet resp = net(decap(b, init));
  // The response releases the first packet (it also confirms b's keypair);
  // the pump flushes the rest with empty datagrams.
  std::vector<Packet> wire{net(decap(a, resp))};
  for (Res r = flush(a); r.kind == Kind::WriteToNetwork; r = flush(a)) wire.push_back(net(r));
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(tun(decap(b, wire[0])), ipv4(100, 1));
  EXPECT_EQ(tun(decap(b, wire[1])), ipv4(200, 2));
  EXPECT_EQ(tun(decap(b, wire[2]), Kind::WriteToTunnelV6), ipv6(300, 3));
}

TEST_F(SessionPair, QueueIsBoundedAndDropsTheOldest) {
  Limits l = test_limits();
  l.max_queued_packets = 4;
  make(l);
  const Packet init = net(encap(a, ipv4(40, 0)));
  for (std::uint8_t i = 1; i < 10; ++i) EXPECT_EQ(encap(a, ipv4(40, i)).kind, Kind::Done);
  std::vector<Packet> wire{net(decap(a, net(decap(b, init))))};
  for (Res r = flush(a); r.kind == Kind::WriteToNetwork; r = flush(a)) wire.push_back(net(r));
  ASSERT_EQ(wire.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(tun(decap(b, wire[i])), ipv4(40, std::uint8_t(6 + i)));
}

TEST_F(SessionPair, PreSharedKeys) {
  const Key k1 = x25519_generate(), k2 = x25519_generate();
  struct Case {
    std::optional<Key> a, b;
    bool ok;
  };
  for (const Case& c :
       {Case{k1, k1, true}, Case{k1, k2, false}, Case{k1, std::nullopt, false}, Case{std::nullopt, k2, false}}) {
    make(test_limits(), {}, c.a, c.b);
    const Packet init = net(a.s->format_handshake_initiation(a.buf, false));
    const Packet resp = net(decap(b, init));  // the psk only enters the response
    const Res r = decap(a, resp);
    if (c.ok) {
      EXPECT_EQ(r.kind, Kind::WriteToNetwork);
    } else {
      expect_error(r, EngineError::InvalidAeadTag);
    }
  }
}

TEST_F(SessionPair, HandshakeMessagesFromStrangersOrTamperedAreRejected) {
  // Initiation from a key b is not configured for.
  Endpoint c;
  c.priv = x25519_generate();
  c.s = create(c.priv, b.pub, {}, {}, 3, test_limits());
  expect_error(decap(b, net(c.s->format_handshake_initiation(c.buf, false))), EngineError::WrongKey);

  const Packet init = net(a.s->format_handshake_initiation(a.buf, false));
  struct Case {
    std::size_t offset;
    EngineError error;
  };
  for (const Case& t : {Case{wire::init::kEphemeral, EngineError::InvalidMac},
                        Case{wire::init::kMac1, EngineError::InvalidMac}, Case{1, EngineError::WrongPacketType}}) {
    Packet bad = init;
    bad[t.offset] ^= 0x80;
    expect_error(decap(b, bad), t.error);
  }
  // mac2 is not checked by a responder that is not under load.
  Packet mac2_set = init;
  mac2_set[wire::init::kMac2] ^= 1;
  const Packet resp = net(decap(b, mac2_set));

  Packet bad_resp = resp;
  bad_resp[wire::resp::kEmpty] ^= 1;  // mac1 no longer verifies
  expect_error(decap(a, bad_resp), EngineError::InvalidMac);
  bad_resp = resp;
  bad_resp[wire::resp::kReceiver] ^= 1;
  expect_error(decap(a, bad_resp), EngineError::WrongIndex);
  // The rejects left the handshake state intact.
  EXPECT_EQ(decap(a, resp).kind, Kind::WriteToNetwork);
  expect_error(decap(a, resp), EngineError::UnexpectedPacket);
}

TEST_F(SessionPair, MalformedDatagrams) {
  handshake(a, b);
  const Packet data = net(encap(a, ipv4(64)));
  struct Case {
    Packet p;
    EngineError e;
  };
  Packet tampered = data;
  tampered[40] ^= 1;
  Packet wrong_index = data;
  wrong_index[wire::data::kReceiver] ^= 0x10;
  Packet bad_len(wire::init::kSize - 1, 0);
  bad_len[0] = 1;
  for (const Case& c :
       {Case{tampered, EngineError::InvalidAeadTag}, Case{wrong_index, EngineError::WrongIndex},
        Case{bad_len, EngineError::IncorrectPacketLength},
        Case{Packet(data.begin(), data.begin() + 31), EngineError::IncorrectPacketLength},
        Case{Packet{4, 0, 0}, EngineError::IncorrectPacketLength}, Case{Packet(40, 9), EngineError::WrongPacketType}})
    expect_error(decap(b, c.p), c.e);
  // The untouched packet is still accepted after all that.
  EXPECT_EQ(tun(decap(b, data)), ipv4(64));
}

TEST_F(SessionPair, DecryptedPayloadMustBeAWellFormedIpPacket) {
  handshake(a, b);
  Packet v4_short_total = ipv4(60);
  v4_short_total[3] = 40;  // header says 40: the rest is padding, trimmed
  EXPECT_EQ(tun(decap(b, net(encap(a, v4_short_total)))), Packet(v4_short_total.begin(), v4_short_total.begin() + 40));

  // Lengths beyond the decrypted bytes (64, a multiple of 16: no padding).
  Packet v4_long_total = ipv4(64);
  v4_long_total[3] = 65;
  Packet v6_long = ipv6(64);
  v6_long[5] = 25;
  Packet bad_version = ipv4(60);
  bad_version[0] = 0x55;
  Packet bad_ihl = ipv4(60);
  bad_ihl[0] = 0x44;
  for (const Packet& p : {v4_long_total, v6_long, bad_version, bad_ihl, Packet(19, 0x45), Packet(39, 0x60)})
    expect_error(decap(b, net(encap(a, p))), EngineError::InvalidPacket);
  // Bytes of rejected packets are not counted as received.
  EXPECT_EQ(b.s->stats().rx_bytes, 40u);
}

TEST_F(SessionPair, SimultaneousInitiationsLeaveBothSidesAbleToTalk) {
  const Packet init_a = net(a.s->format_handshake_initiation(a.buf, false));
  const Packet init_b = net(b.s->format_handshake_initiation(b.buf, false));
  const Packet resp_to_a = net(decap(b, init_a));
  const Packet resp_to_b = net(decap(a, init_b));
  const Packet keepalive_a = net(decap(a, resp_to_a));
  const Packet keepalive_b = net(decap(b, resp_to_b));
  EXPECT_EQ(decap(a, keepalive_b).kind, Kind::Done);
  EXPECT_EQ(decap(b, keepalive_a).kind, Kind::Done);
  for (int i = 0; i < 2; ++i) {
    roundtrip(a, b, ipv4(100));
    roundtrip(b, a, ipv4(100));
  }
}

TEST_F(SessionPair, ReplayedDataAndInitiationsAreRefused) {
  handshake(a, b);
  std::vector<Packet> wire;
  for (std::uint8_t i = 0; i < 4; ++i) wire.push_back(net(encap(a, ipv4(40, i))));
  // Out of order is fine, each only once.
  for (int i : {2, 0, 3, 1}) EXPECT_EQ(tun(decap(b, wire[i])), ipv4(40, std::uint8_t(i)));
  for (const Packet& p : wire) expect_error(decap(b, p), EngineError::DuplicateCounter);

  const Packet older = net(a.s->format_handshake_initiation(a.buf, true));
  const Packet newer = net(a.s->format_handshake_initiation(a.buf, true));
  EXPECT_EQ(decap(b, newer).kind, Kind::WriteToNetwork);
  expect_error(decap(b, newer), EngineError::InvalidTai64nTimestamp);
  expect_error(decap(b, older), EngineError::InvalidTai64nTimestamp);
}

TEST_F(SessionPair, InitiatorRekeysAfterTimeAndOldKeysStillDecrypt) {
  handshake(a, b);
  const Packet before = net(encap(a, ipv4(40, 1)));
  clock->advance(119s);
  net(encap(a, ipv4(40)));
  EXPECT_EQ(flush(a).kind, Kind::Done);
  clock->advance(1s);
  // The responder never rekeys on time; the initiator does on its next send.
  net(encap(b, ipv4(40)));
  EXPECT_EQ(flush(b).kind, Kind::Done);
  const Packet during = net(encap(a, ipv4(40, 2)));
  const Packet init = net(flush(a));
  ASSERT_EQ(init.size(), wire::init::kSize);
  EXPECT_EQ(flush(a).kind, Kind::Done);

  const Packet confirm = net(decap(a, net(decap(b, init))));
  EXPECT_EQ(decap(b, confirm).kind, Kind::Done);
  const Packet after = net(encap(a, ipv4(40, 3)));
  EXPECT_NE(std::memcmp(after.data() + 4, during.data() + 4, 4), 0) << "new receiver index";
  // Packets sealed under the previous keypair still open after rotation.
  EXPECT_EQ(tun(decap(b, after)), ipv4(40, 3));
  EXPECT_EQ(tun(decap(b, during)), ipv4(40, 2));
  EXPECT_EQ(tun(decap(b, before)), ipv4(40, 1));
  roundtrip(b, a, ipv4(80));
}

TEST_F(SessionPair, InitiatorRekeysWhenReceivingNearRejectAfterTime) {
  handshake(a, b);
  clock->advance(164s);
  EXPECT_EQ(tun(decap(a, net(encap(b, ipv4(40))))), ipv4(40));
  EXPECT_EQ(timers(a).kind, Kind::Done);
  clock->advance(1s);
  EXPECT_EQ(tun(decap(a, net(encap(b, ipv4(40))))), ipv4(40));
  EXPECT_EQ(net(timers(a)).size(), wire::init::kSize);
}

TEST_F(SessionPair, RekeyAndRejectAfterMessages) {
  Limits l = test_limits();
  l.rekey_after_messages = 3;
  l.reject_after_messages = 6;
  make(l);
  handshake(a, b);  // a's keepalive used counter 0
  std::vector<Packet> wire{net(encap(a, ipv4(40, 1)))};
  EXPECT_EQ(flush(a).kind, Kind::Done);
  wire.push_back(net(encap(a, ipv4(40, 2))));
  const Packet init = net(flush(a));  // counter 3 reached: rekey
  ASSERT_EQ(init.size(), wire::init::kSize);
  for (std::uint8_t i = 3; i <= 5; ++i) wire.push_back(net(encap(a, ipv4(40, i))));
  // Counter 6 would hit the reject limit: the packet waits for the new keys.
  EXPECT_EQ(encap(a, ipv4(40, 6)).kind, Kind::Done);
  for (std::uint8_t i = 0; i < wire.size(); ++i) EXPECT_EQ(tun(decap(b, wire[i])), ipv4(40, i + 1));

  const Packet released = net(decap(a, net(decap(b, init))));
  EXPECT_EQ(tun(decap(b, released)), ipv4(40, 6));

  // The receiver holds the limit too: from a sender that goes one message
  // further, counters up to 5 are read and counter 6 is refused.
  Limits further = test_limits();
  further.reject_after_messages = 7;
  a.s = create(a.priv, b.pub, {}, {}, 1, further);
  b.s = create(b.priv, a.pub, {}, {}, 2, l);
  handshake(a, b);  // counter 0
  for (std::uint8_t i = 1; i <= 5; ++i) EXPECT_EQ(tun(decap(b, net(encap(a, ipv4(40, i))))), ipv4(40, i));
  expect_error(decap(b, net(encap(a, ipv4(40, 6)))), EngineError::InvalidCounter);
}

TEST_F(SessionPair, CookieReplyIsUsedForMac2WhileFresh) {
  const Packet init = net(a.s->format_handshake_initiation(a.buf, false));
  // Build the reply b would send under load: the cookie encrypted under
  // HASH("cookie--" || b's public key) with the initiation's mac1 as AD.
  Mac cookie;
  random_bytes(cookie);
  const std::string_view label = "cookie--";
  const Hash key = blake2s({Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), b.pub});
  Packet reply(wire::cookie::kSize, 0);
  reply[0] = msg::kCookieReply;
  std::memcpy(reply.data() + wire::cookie::kReceiver, init.data() + wire::init::kSender, 4);
  std::array<std::uint8_t, tarnlink::crypto::kXNonceSize> nonce;
  random_bytes(nonce);
  std::memcpy(reply.data() + wire::cookie::kNonce, nonce.data(), nonce.size());
  ASSERT_TRUE(tarnlink::crypto::xchacha20poly1305_seal(Bytes(key).first(32), nonce,
                                                       Bytes(init).subspan(wire::init::kMac1, kMacSize), cookie,
                                                       MutBytes(reply).subspan(wire::cookie::kCookie, 32)));

  Packet tampered = reply;
  tampered[wire::cookie::kCookie] ^= 1;
  expect_error(decap(a, tampered), EngineError::InvalidAeadTag);
  Packet wrong_index = reply;
  wrong_index[wire::cookie::kReceiver] ^= 1;
  expect_error(decap(a, wrong_index), EngineError::WrongIndex);
  EXPECT_EQ(init[wire::init::kMac2], 0);
  EXPECT_EQ(decap(a, reply).kind, Kind::Done);

  const Packet with_mac2 = net(a.s->format_handshake_initiation(a.buf, true));
  const Mac expected = blake2s_mac(cookie, Bytes(with_mac2.data(), wire::init::kMac2));
  EXPECT_EQ(Packet(with_mac2.begin() + wire::init::kMac2, with_mac2.end()), Packet(expected.begin(), expected.end()));
  EXPECT_EQ(decap(b, with_mac2).kind, Kind::WriteToNetwork);

  clock->advance(120s);
  const Packet stale = net(a.s->format_handshake_initiation(a.buf, true));
  EXPECT_EQ(Packet(stale.begin() + wire::init::kMac2, stale.end()), Packet(kMacSize, 0));
}

TEST_F(SessionPair, HandshakeRetriesThenConnectionExpires) {
  const Packet first = net(encap(a, ipv4(40)));
  clock->advance(4s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  EXPECT_EQ(encap(a, ipv4(40)).kind, Kind::Done);
  int retries = 0;
  Duration elapsed = 4s;
  Res r;
  for (;;) {
    clock->advance(1s);
    elapsed += 1s;
    r = timers(a);
    if (r.kind != Kind::WriteToNetwork) {
      if (r.kind == Kind::Error || elapsed > 120s) break;
      continue;
    }
    ASSERT_EQ(r.data.size(), wire::init::kSize);
    EXPECT_NE(std::memcmp(r.data.data() + wire::init::kEphemeral, first.data() + wire::init::kEphemeral, 32), 0);
    ++retries;
  }
  expect_error(r, EngineError::ConnectionExpired);
  EXPECT_EQ(elapsed, 90s);
  EXPECT_EQ(retries, 17);
  // The queue went with it; a new packet starts a fresh attempt.
  EXPECT_EQ(timers(a).kind, Kind::Done);
  const Packet again = net(encap(a, ipv4(40, 9)));
  ASSERT_EQ(again.size(), wire::init::kSize);
  std::vector<Packet> wire{net(decap(a, net(decap(b, again))))};
  EXPECT_EQ(flush(a).kind, Kind::Done);
  EXPECT_EQ(tun(decap(b, wire[0])), ipv4(40, 9));
}

TEST_F(SessionPair, KeysExpireAfterRejectAfterTime) {
  handshake(a, b);
  const Packet late = net(encap(a, ipv4(40)));
  clock->advance(180s);
  expect_error(decap(b, late), EngineError::KeypairExpired);
  // No usable key: the packet is queued behind a new handshake.
  const Packet init = net(encap(a, ipv4(40, 5)));
  ASSERT_EQ(init.size(), wire::init::kSize);
  // The peer is gone: attempts run out.
  Res r;
  for (int i = 0; i < 100 && r.kind != Kind::Error; ++i) {
    clock->advance(1s);
    r = timers(a);
  }
  expect_error(r, EngineError::ConnectionExpired);
}

TEST_F(SessionPair, KeyMaterialIsDroppedAfterThreeRejectAfterTimes) {
  handshake(a, b);
  const Packet from_b = net(encap(b, ipv4(40)));
  clock->advance(539s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  expect_error(decap(a, from_b), EngineError::KeypairExpired);
  clock->advance(1s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  expect_error(decap(a, from_b), EngineError::NoCurrentSession);
}

TEST_F(SessionPair, KeepaliveAfterReceivingDataWithoutReplying) {
  // b receives data from a at `received` and replies at `reply`; its timers
  // tick every second and send one keepalive at `keepalive`, or none.
  struct Case {
    const char* name;
    std::vector<Duration> received;
    std::optional<Duration> reply;
    std::optional<Duration> keepalive;
  };
  const Case cases[] = {
      {"one packet, no reply", {0s}, {}, 10s},
      // The timer runs from the first packet not answered: later ones do
      // not push it back.
      {"steady inbound data, no reply", {0s, 6s}, {}, 10s},
      {"a reply within the timeout", {0s}, 5s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    handshake(a, b);
    // Up to 19 s: b's own data at 5 s would start a new handshake at 20 s.
    for (Duration t = 0s; t < 20s; t += 1s) {
      if (t > 0s) clock->advance(1s);
      if (std::ranges::find(c.received, t) != c.received.end()) {
        EXPECT_EQ(tun(decap(b, net(encap(a, ipv4(40))))), ipv4(40));
      }
      if (c.reply == t) roundtrip(b, a, ipv4(40));
      const Res r = timers(b);
      if (c.keepalive == t) {
        const Packet keepalive = net(r);
        EXPECT_EQ(keepalive.size(), wire::data::kMinSize);
        EXPECT_EQ(decap(a, keepalive).kind, Kind::Done);
      } else {
        EXPECT_EQ(r.kind, Kind::Done) << "at " << t.count() << " ns";
      }
    }
  }
}

TEST_F(SessionPair, NewHandshakeWhenThePeerStaysSilent) {
  handshake(a, b);
  net(encap(a, ipv4(40)));
  clock->advance(14s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  clock->advance(1s);
  EXPECT_EQ(net(timers(a)).size(), wire::init::kSize);

  // Any authenticated packet back cancels it.
  handshake(a, b);
  net(encap(a, ipv4(40)));
  clock->advance(10s);
  EXPECT_EQ(decap(a, net(encap(b, {}))).kind, Kind::Done);
  clock->advance(10s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
}

TEST_F(SessionPair, PersistentKeepalive) {
  make(test_limits(), 25);
  clock->advance(25s);
  // No session yet: the keepalive turns into a handshake.
  const Packet init = net(timers(a));
  ASSERT_EQ(init.size(), wire::init::kSize);
  EXPECT_EQ(decap(b, net(decap(a, net(decap(b, init))))).kind, Kind::Done);
  clock->advance(24s);
  EXPECT_EQ(timers(a).kind, Kind::Done);
  clock->advance(1s);
  const Packet keepalive = net(timers(a));
  EXPECT_EQ(keepalive.size(), wire::data::kMinSize);
  EXPECT_EQ(decap(b, keepalive).kind, Kind::Done);
  EXPECT_EQ(timers(a).kind, Kind::Done);
}

TEST_F(SessionPair, SmallDestinationBuffers) {
  std::array<std::uint8_t, 100> small{};
  expect_error(a.s->format_handshake_initiation(small, false), EngineError::DestinationBufferTooSmall);
  // Too big for the buffer: refused up front rather than queued.
  expect_error(encap(a, ipv4(kMaxDatagram - kDataOverhead + 1)), EngineError::DestinationBufferTooSmall);
  handshake(a, b);
  EXPECT_EQ(flush(a).kind, Kind::Done);
  std::array<std::uint8_t, 16 + 48 + 15> one_short{};
  expect_error(a.s->encapsulate(ipv4(33), one_short), EngineError::DestinationBufferTooSmall);
  const Packet wire = net(encap(a, ipv4(33)));
  expect_error(b.s->decapsulate(wire, std::span(b.buf).first(47)), EngineError::DestinationBufferTooSmall);
  EXPECT_EQ(tun(decap(b, wire)), ipv4(33));
}

TEST(SessionCreate, RejectsLowOrderPeerKey) {
  SessionConfig c;
  c.static_private = x25519_generate();
  c.peer_public = Key{};
  auto s = Session::create(c);
  ASSERT_FALSE(s.has_value());
  ASSERT_NE(s.error().as<EngineError>(), nullptr);
  EXPECT_EQ(*s.error().as<EngineError>(), EngineError::InvalidPublicKey);
  EXPECT_EQ(fmt::format("{}", s.error()), "InvalidPublicKey");
}

TEST(Tai64n, BigEndianSecondsFromTai64EpochAndNanoseconds) {
  const Timestamp ts = tai64n(1'700'000'000'123'456'789LL);
  const std::uint64_t secs = 0x400000000000000aULL + 1'700'000'000ULL;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ts[i], std::uint8_t(secs >> (56 - 8 * i)));
  EXPECT_EQ(ts[8], 0x07);  // 123456789 = 0x075bcd15
  EXPECT_EQ(ts[11], 0x15);
}

}  // namespace

namespace {

TEST_F(SessionPair, DatagramsOfAnyLengthAreRefusedCleanly) {
  // Each handshake type only at its exact size; data from header plus tag
  // up; fewer than four bytes carry no type at all.
  const struct {
    std::uint8_t type;
    std::size_t size;
  } types[] = {{1, wire::init::kSize}, {2, wire::resp::kSize}, {3, wire::cookie::kSize}, {4, wire::data::kMinSize}};
  for (const auto& t : types) {
    for (std::size_t n : {t.size - 1, t.size + 1}) {
      if (t.type == 4 && n > t.size) continue;  // a longer data message is well-formed
      Packet p(n, 0);
      p[0] = t.type;
      expect_error(decap(b, p), EngineError::IncorrectPacketLength);
    }
  }
  for (std::size_t n = 1; n < 4; ++n) expect_error(decap(b, Packet(n, 1)), EngineError::IncorrectPacketLength);
}

}  // namespace
