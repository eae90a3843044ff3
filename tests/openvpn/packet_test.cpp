// Control packets on the wire and their protection, as byte fixtures. The
// wrapped fixtures were computed apart from this code (Python's hmac module
// and an independent AES-CTR) from the static key 00 01 .. ff, so a wrong key
// slot, direction or field order fails here without any server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_support.hpp"
#include "crypto/hmac.hpp"
#include "openvpn/channel.hpp"
#include "openvpn/packet.hpp"

namespace tarnlink::openvpn {
namespace {

using testing::counting_key;
using testing::fixed_channel;
using testing::hex;
using testing::unhex;

// Eight-byte sender session id that every parse row places right after the first byte;
// sample_packet uses the same bytes, so kSid matches it in the wrap tests too.
constexpr const char* kSid = "1112131415161718";
// Remote session id that follows the ack list whenever the ack count is non-zero.
constexpr const char* kRemote = "a1a2a3a4a5a6a7a8";

// One row of the parse table; the fields after ok are compared only when ok is true, so refused
// rows leave them at their defaults.
struct ParseCase {
  const char* name;
  std::string data;  // hex
  bool ok;
  std::uint8_t opcode = 0;
  std::uint8_t key_id = 0;
  std::vector<std::uint32_t> acks = {};
  std::optional<std::uint32_t> packet_id = std::nullopt;
  std::string payload = {};  // hex
};

// Joins hex pieces so each row reads field by field: opcode byte, session id, ack count, ack ids,
// remote id, packet id, payload.
std::string S(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(ControlPacketParse, Table) {
  // The first byte packs the opcode in its high five bits and the key id in its low three: 0x22 =
  // 00100 010 is opcode 4 with key id 2, and 0x4f is opcode 9 with key id 7. A non-ACK packet
  // needs at least 1 + 8 + 1 + 4 = 14 bytes, which is why the 13-byte row fails.
  const std::vector<ParseCase> cases = {
      {"empty", "", false},
      {"opcode 2 is refused", S({"17", kSid, "00", "00000000"}), false},
      {"opcode 10 is refused", S({"50", kSid, "00", "00000000"}), false},
      {"opcode 0 is refused", S({"00", kSid, "00", "00000000"}), false},
      {"shorter than a session id", "201112", false},
      {"no ack count", S({"20", kSid}), false},
      {"soft reset, key id 0", S({"18", kSid, "00", "00000003", "ab"}), true, 3, 0, {}, 3, "ab"},
      {"control with payload", S({"22", kSid, "00", "00000005", "68656c6c6f"}), true, 4, 2, {}, 5, "68656c6c6f"},
      {"control of 13 bytes", S({"20", kSid, "00", "000000"}), false},
      {"control of 14 bytes has an empty payload", S({"20", kSid, "00", "00000000"}), true, 4, 0, {}, 0, ""},
      {"control with two acks",
       S({"23", kSid, "02", "00000007", "01020304", kRemote, "00000009", "ff"}),
       true,
       4,
       3,
       {7, 0x01020304},
       9,
       "ff"},
      {"ack list cut short", S({"20", kSid, "02", "00000001", "000000"}), false},
      {"remote session id missing", S({"20", kSid, "01", "00000001", "a1a2a3"}), false},
      {"packet id missing after acks", S({"20", kSid, "01", "00000001", kRemote, "0000"}), false},
      {"ack", S({"28", kSid, "01", "00000004", kRemote}), true, 5, 0, {4}, std::nullopt, ""},
      {"ack ignores trailing bytes", S({"2d", kSid, "01", "00000004", kRemote, "ffffffff01"}), true, 5, 5, {4}},
      {"ack without acks", S({"28", kSid, "00", "00000001"}), false},
      {"ack without remote session id", S({"28", kSid, "01", "00000004"}), false},
      {"data v1 reads as control", S({"30", kSid, "00", "00000001"}), true, 6, 0, {}, 1, ""},
      {"client hard reset", S({"38", kSid, "00", "00000000"}), true, 7, 0, {}, 0, ""},
      {"server hard reset with ack", S({"40", kSid, "01", "00000000", kRemote, "00000000"}), true, 8, 0, {0}, 0, ""},
      {"opcode 9, key id 7", S({"4f", kSid, "00", "00000001"}), true, 9, 7, {}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = unhex(c.data);
    const auto p = parse_control_packet(data);
    // A refused row only checks that nothing was returned.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->opcode, c.opcode);
    EXPECT_EQ(p->key_id, c.key_id);
    EXPECT_EQ(hex(p->session_id), kSid);
    EXPECT_EQ(p->acks, c.acks);
    // In every row the remote session id is present exactly when the ack list is non-empty.
    EXPECT_EQ(p->remote_session_id.has_value(), !c.acks.empty());
    if (p->remote_session_id) {
      EXPECT_EQ(hex(*p->remote_session_id), kRemote);
    }
    EXPECT_EQ(p->packet_id, c.packet_id);
    EXPECT_EQ(hex(p->payload), c.payload);
    // Writing it back gives the body again (an ACK drops what follows it).
    const auto body = serialize_control_packet(*p);
    // serialize_control_packet writes what follows the 9-byte header of opcode byte and session
    // id. An ACK body ends at its remote session id, and each ACK row here has one id, so 1 + 4 +
    // 8 = 13 bytes; the ffffffff01 tail of the 0x2d row is not expected back.
    const auto expected_body = Bytes(data).subspan(9, p->opcode == kAckV1 ? 13 : data.size() - 9);
    EXPECT_EQ(hex(body), hex(expected_body));
  }
}

TEST(ControlPacketWrite, AckCarriesNeitherPacketIdNorPayload) {
  ControlPacket p;
  p.opcode = kAckV1;
  p.acks = {1, 2};
  p.remote_session_id = SessionId{1, 2, 3, 4, 5, 6, 7, 8};
  p.packet_id = 99;
  p.payload = {1, 2, 3};
  // Ack count 02, ids 1 and 2, then the remote id 01..08; the packet id 99 and the payload set
  // above do not appear.
  EXPECT_EQ(hex(serialize_control_packet(p)), "0200000001000000020102030405060708");
}

// Each packet breaks a rule of serialize_control_packet, which ends the process with the quoted
// message rather than returning; EXPECT_DEATH runs it in a child process.
TEST(ControlPacketWriteDeathTest, InconsistentPacketsAreProgrammingErrors) {
  ControlPacket ack_without_remote;
  ack_without_remote.opcode = kControlV1;
  ack_without_remote.acks = {1};
  ack_without_remote.packet_id = 0;
  EXPECT_DEATH(serialize_control_packet(ack_without_remote), "an ACK array always carries the remote session id");
  ControlPacket no_id;
  no_id.opcode = kControlV1;
  EXPECT_DEATH(serialize_control_packet(no_id), "a non-ACK control packet always has a packet id");
}

// Same fields as the two-ack parse row but with key id 2, so its plain datagram is that row's
// bytes with first byte 0x22.
ControlPacket sample_packet() {
  ControlPacket p;
  p.opcode = kControlV1;
  p.key_id = 2;
  p.session_id = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  p.acks = {7, 0x01020304};
  p.remote_session_id = SessionId{0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  p.packet_id = 5;
  p.payload = {'h', 'e', 'l', 'l', 'o'};
  return p;
}

struct WrapCase {
  const char* name;
  std::optional<TlsWrap> wrap;
  // With nullopt the channel picks the digest; the default-digest row's datagram equals the SHA1
  // no-direction row byte for byte.
  std::optional<Digest> digest;
  // Key direction of the writer. For each digest, the direction 0 row and the no-direction row
  // hold identical datagrams.
  std::optional<std::uint8_t> direction;
  // What the peer (the other key direction) uses to read it.
  std::optional<std::uint8_t> peer_direction;
  const char* datagram;  // hex, wrapper packet id 1, time 0x65000000
};

// Built once and shared by several tests; TlsCryptRefusesShortAndTamperedDatagrams takes back(),
// so the tls-crypt direction 1 row has to stay last.
const std::vector<WrapCase>& wrap_cases() {
  // tls-auth rows are the 9-byte header, a tag of 20, 32 or 64 bytes for SHA1, SHA256 or SHA512,
  // the 4-byte wrapper packet id and 4-byte time, then the plain body. tls-crypt rows put packet
  // id and time right after the header; the 75 bytes are 17 of header, id and time, 32 of tag and
  // 26 enciphered body bytes.
  static const std::vector<WrapCase> cases = {
      {"plain", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "221112131415161718020000000701020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth, default digest, direction 0", TlsWrap::Auth, std::nullopt, 0, 1,
       "2211121314151617188a059e3a7b0ad2f0fe27589e88d01938f6ba20840000000165000000020000000701020304a1a2a3a4a5a6a7a8"
       "0000000568656c6c6f"},
      {"tls-auth SHA1 direction 1", TlsWrap::Auth, Digest::Sha1, 1, 0,
       "221112131415161718addf5296748eddd5e176b2f104052a43c9380e300000000165000000020000000701020304a1a2a3a4a5a6a7a8"
       "0000000568656c6c6f"},
      {"tls-auth SHA1 no direction", TlsWrap::Auth, Digest::Sha1, std::nullopt, std::nullopt,
       "2211121314151617188a059e3a7b0ad2f0fe27589e88d01938f6ba20840000000165000000020000000701020304a1a2a3a4a5a6a7a8"
       "0000000568656c6c6f"},
      {"tls-auth SHA256 direction 0", TlsWrap::Auth, Digest::Sha256, 0, 1,
       "2211121314151617181866ba5c68e736fb9874b503f9475cc553ab43250d0a2e517ba6c4ebd81b40df000000016500000002000000070"
       "1020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth SHA256 direction 1", TlsWrap::Auth, Digest::Sha256, 1, 0,
       "221112131415161718e4fe3f2a786f1ba00e48a3814839d9f9b6f1204b06f6293d2dc31f3e8fc2b79000000001650000000200000007"
       "01020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth SHA256 no direction", TlsWrap::Auth, Digest::Sha256, std::nullopt, std::nullopt,
       "2211121314151617181866ba5c68e736fb9874b503f9475cc553ab43250d0a2e517ba6c4ebd81b40df000000016500000002000000070"
       "1020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth SHA512 direction 0", TlsWrap::Auth, Digest::Sha512, 0, 1,
       "221112131415161718bb5165388207e32573e476ef12fe3a65a29329aa2d2b45e912496e333f1492b73a9dd4bf17c6c19511368cfd1d3"
       "7c18b3bc24c05c0065de0381e9af96c10571c0000000165000000020000000701020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth SHA512 direction 1", TlsWrap::Auth, Digest::Sha512, 1, 0,
       "221112131415161718d9e3cb4f9944b4eaedf19705b93d74fc3ff661414a14025d483c92960e0d5153413c3cc6fa9fe9d4e9af39b5a68"
       "7097a2b493f265835ee5340f3cf71f94ac3760000000165000000020000000701020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-auth SHA512 no direction", TlsWrap::Auth, Digest::Sha512, std::nullopt, std::nullopt,
       "221112131415161718bb5165388207e32573e476ef12fe3a65a29329aa2d2b45e912496e333f1492b73a9dd4bf17c6c19511368cfd1d3"
       "7c18b3bc24c05c0065de0381e9af96c10571c0000000165000000020000000701020304a1a2a3a4a5a6a7a80000000568656c6c6f"},
      {"tls-crypt direction 0", TlsWrap::Crypt, std::nullopt, 0, 1,
       "22111213141516171800000001650000006533026b8769a2ccd83e77fad9651331e51db818899c1a882605ab160dd40b327faa3dd29c"
       "391a9c1f7e8c02a4382020e61734764284aa6335ba"},
      {"tls-crypt direction 1, digest ignored", TlsWrap::Crypt, Digest::Sha512, 1, 0,
       "2211121314151617180000000165000000c9dd686dec21cb9cec5174046f2fe24344d06e5c76190b2999800b95526f69ea4e8008e4ba"
       "4ff197c78cba4abe20170207f4bda3bcf8b1510155"},
  };
  return cases;
}

// No wrap means a plain channel whatever the direction; otherwise the counting key carries the
// given direction.
std::optional<std::pair<TlsWrap, StaticKey>> key_for(std::optional<TlsWrap> wrap, std::optional<std::uint8_t> dir) {
  if (!wrap) return std::nullopt;
  return std::pair{*wrap, counting_key(dir)};
}

TEST(ControlWrap, FixturesForEveryModeDigestAndDirection) {
  for (const auto& c : wrap_cases()) {
    SCOPED_TRACE(c.name);
    auto channel = fixed_channel(key_for(c.wrap, c.direction), c.digest);
    const auto datagram = wrap_control_packet(channel, sample_packet());
    ASSERT_TRUE(datagram.has_value());
    EXPECT_EQ(hex(*datagram), c.datagram);
    // The wrapper packet id advances once per wrapped datagram, 1 to 2; a plain channel leaves it
    // at 1.
    EXPECT_EQ(channel.wrap_packet_id(), c.wrap ? 2u : 1u);
  }
}

TEST(ControlWrap, PeerOfTheOtherDirectionReadsEachFixtureAndTheSameDirectionDoesNot) {
  for (const auto& c : wrap_cases()) {
    SCOPED_TRACE(c.name);
    const auto datagram = unhex(c.datagram);
    auto peer = fixed_channel(key_for(c.wrap, c.peer_direction), c.digest);
    // The sample ACKs the session a1..a8: let that be the reader's own.
    ControlChannelTestAccess::set_local_session_id(peer, *sample_packet().remote_session_id);
    const auto packet = unwrap_control_datagram(peer, datagram);
    ASSERT_TRUE(packet.has_value()) << packet.error().text();
    EXPECT_EQ(*packet, sample_packet());
    // Only wrapped rows with a direction: without one both sides use the same key, so there is no
    // wrong direction to try.
    if (c.wrap && c.direction) {
      auto same = fixed_channel(key_for(c.wrap, c.direction), c.digest);
      // Same local session as the peer, so the key direction is the only difference and the
      // refusal must be Authentication rather than UnknownSession.
      ControlChannelTestAccess::set_local_session_id(same, peer.local_session_id());
      const auto refused = unwrap_control_datagram(same, datagram);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), ControlError::Kind::Authentication);
      EXPECT_EQ(same.rejected().authentication, 1u);
    }
  }
}

TEST(ControlWrap, TlsCryptWithoutDirectionIsRefused) {
  // Construction itself fails, because tls-crypt needs a direction; the error carries the generic
  // malformed-packet text.
  const auto channel = new_control_channel(std::pair{TlsWrap::Crypt, counting_key(std::nullopt)}, std::nullopt, 0);
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().text(), "malformed control packet");
}

TEST(ControlWrap, TwoTlsAuthWrapsDifferOnlyInPacketIdAndTag) {
  auto channel = fixed_channel(std::pair{TlsWrap::Auth, counting_key(1)}, Digest::Sha256);
  const auto a = *wrap_control_packet(channel, sample_packet());
  const auto b = *wrap_control_packet(channel, sample_packet());
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // With SHA256 the 32-byte tag fills bytes 9..40 and the wrapper packet id bytes 41..44; the
    // time at 45..48 and the body must be the same in both datagrams.
    const bool tag = i >= 9 && i < 41, packet_id = i >= 41 && i < 45;
    if (!tag && !packet_id) {
      EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  // The packet id goes 1 then 2 while the time stays 0x65000000.
  EXPECT_EQ(hex(Bytes(a).subspan(41, 8)), "0000000165000000");
  EXPECT_EQ(hex(Bytes(b).subspan(41, 8)), "0000000265000000");
  // The tags differ since the packet id is part of what they authenticate.
  EXPECT_NE(hex(Bytes(a).subspan(9, 32)), hex(Bytes(b).subspan(9, 32)));
}

TEST(ControlUnwrap, TlsAuthLengthBoundary) {
  // SHA1: 9 + 20 + 8 bytes is the least that is looked at.
  auto channel = fixed_channel(std::pair{TlsWrap::Auth, counting_key(std::nullopt)});
  // 36 bytes, one short of the 37, with first byte 0x20 (opcode 4, key id 0).
  std::vector<std::uint8_t> d(36, 0);
  d[0] = 0x20;
  EXPECT_EQ(unwrap_control_datagram(channel, d).error().kind(), ControlError::Kind::Malformed);
  d.push_back(0);
  // 37 bytes pass the length check, and the all-zero tag fails.
  EXPECT_EQ(unwrap_control_datagram(channel, d).error().kind(), ControlError::Kind::Authentication);
  // With a good tag the 37 bytes reach the parser, which misses the ACK count.
  auto hmac = crypto::Hmac::create(crypto::HmacDigest::Sha1, Bytes(counting_key(std::nullopt).key).subspan(64, 20));
  ASSERT_TRUE(hmac.has_value());
  // HMAC over the wrapper packet id and time (bytes 29..36) followed by the header (bytes 0..8),
  // written into the tag bytes 9..28; the body is empty here.
  hmac->compute({Bytes(d).subspan(29, 8), Bytes(d).first(9)}, MutBytes(d).subspan(9, 20));
  EXPECT_EQ(unwrap_control_datagram(channel, d).error().kind(), ControlError::Kind::Malformed);
  // Malformed counts the 36-byte datagram and the failed parse; authentication counts the zero
  // tag.
  EXPECT_EQ(channel.rejected().malformed, 2u);
  EXPECT_EQ(channel.rejected().authentication, 1u);
}

TEST(ControlUnwrap, TlsCryptRefusesShortAndTamperedDatagrams) {
  // This row was written with direction 1, so the reader below uses direction 0.
  const auto& fixture = wrap_cases().back();
  const auto good = unhex(fixture.datagram);
  auto peer = fixed_channel(std::pair{TlsWrap::Crypt, counting_key(0)});
  ControlChannelTestAccess::set_local_session_id(peer, *sample_packet().remote_session_id);
  // The untouched datagram reads, so each later failure comes from the change alone.
  ASSERT_TRUE(unwrap_control_datagram(peer, good).has_value());
  // 48 bytes is one short of 17 + 32, so the tag cannot be whole.
  EXPECT_EQ(unwrap_control_datagram(peer, Bytes(good).first(48)).error().kind(), ControlError::Kind::Malformed);
  // The test asserts every single-bit flip fails as Authentication, including flips in the opcode
  // byte and session id, so none reads as Malformed or UnknownSession.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = good;
      bad[i] ^= static_cast<std::uint8_t>(1 << bit);
      const auto r = unwrap_control_datagram(peer, bad);
      ASSERT_FALSE(r.has_value()) << "byte " << i << " bit " << bit;
      ASSERT_EQ(r.error().kind(), ControlError::Kind::Authentication) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(ControlUnwrap, AcksApplyOnlyToOurSessionAndKeyId) {
  auto channel = fixed_channel(std::nullopt);
  // 2500 bytes go out as three packets with ids 0, 1 and 2, as the checks at the end show.
  queue_control_message(channel, kControlV1, 0, std::vector<std::uint8_t>(2500, 1));
  ASSERT_EQ(channel.send_queue().size(), 3u);

  // Builds a raw, unwrapped ACK datagram from sender session 09..09 naming the given remote
  // session, key id and packet id.
  auto ack_datagram = [&](SessionId remote, std::uint8_t key_id, std::uint32_t id) {
    ControlPacket ack;
    ack.opcode = kAckV1;
    ack.key_id = key_id;
    ack.session_id = {9, 9, 9, 9, 9, 9, 9, 9};
    ack.acks = {id};
    ack.remote_session_id = remote;
    // Reserved first: GCC 12 warns of a false out-of-bounds copy when a
    // one-byte vector grows by insert.
    std::vector<std::uint8_t> d;
    d.reserve(64);
    // Opcode in the high five bits, key id in the low three.
    d.push_back(static_cast<std::uint8_t>(kAckV1 << 3 | key_id));
    d.insert(d.end(), ack.session_id.begin(), ack.session_id.end());
    const auto body = serialize_control_packet(ack);
    d.insert(d.end(), body.begin(), body.end());
    return d;
  };

  // An ACK naming session 01..08, which is not ours, is refused and leaves the queue untouched.
  const auto foreign = unwrap_control_datagram(channel, ack_datagram({1, 2, 3, 4, 5, 6, 7, 8}, 0, 1));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "control packet acknowledges an unknown session");
  EXPECT_EQ(channel.send_queue().size(), 3u);
  EXPECT_EQ(channel.rejected().unknown_session, 1u);

  // An ACK under another key id leaves packet 1 of this key id queued.
  ASSERT_TRUE(unwrap_control_datagram(channel, ack_datagram(channel.local_session_id(), 1, 1)).has_value());
  EXPECT_EQ(channel.send_queue().size(), 3u);

  // The same id under key id 0 removes only packet 1, leaving 0 and 2: an ACK takes off just the
  // ids it names.
  ASSERT_TRUE(unwrap_control_datagram(channel, ack_datagram(channel.local_session_id(), 0, 1)).has_value());
  ASSERT_EQ(channel.send_queue().size(), 2u);
  EXPECT_EQ(channel.send_queue()[0].packet.packet_id, 0u);
  EXPECT_EQ(channel.send_queue()[1].packet.packet_id, 2u);
}

// The wrapper's packet id is taken once per server session, and a wrapper
// time more than the tolerance older than the session's newest is too old;
// both are refused as Replay and counted.
TEST(ControlUnwrap, WrappedDatagramsAreTakenOnceAndNotTooOld) {
  // Both wrap modes follow the same replay rules.
  for (TlsWrap wrap : {TlsWrap::Auth, TlsWrap::Crypt}) {
    SCOPED_TRACE(to_name(wrap));
    // Server writes with direction 0 and ours reads with direction 1, so ours accepts its
    // datagrams.
    auto server = fixed_channel(std::pair{wrap, counting_key(0)});
    auto ours = fixed_channel(std::pair{wrap, counting_key(1)});
    ControlChannelTestAccess::set_local_session_id(ours, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28});
    // From here on datagrams of any other server session are UnknownSession.
    ours.accept_server_session(server.local_session_id());
    // Each call wraps a new packet from the server's current session, so the wrapper packet id
    // keeps rising and only the time set here varies.
    auto datagram = [&](std::uint32_t time) {
      ControlChannelTestAccess::set_wrap_time(server, time);
      ControlPacket p;
      p.opcode = kControlV1;
      p.session_id = server.local_session_id();
      p.packet_id = 0;
      return *wrap_control_packet(server, p);
    };
    const auto first = datagram(0x65000000);
    ASSERT_TRUE(unwrap_control_datagram(ours, first).has_value());
    // Same bytes, same wrapper packet id: refused.
    auto again = unwrap_control_datagram(ours, first);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "control packet is a replay or too old");
    // Exactly the tolerance older than the newest time 0x65000000 is still taken; one unit older
    // is refused.
    EXPECT_TRUE(unwrap_control_datagram(ours, datagram(0x65000000 - kWrapTimeTolerance)).has_value());
    EXPECT_EQ(unwrap_control_datagram(ours, datagram(0x65000000 - kWrapTimeTolerance - 1)).error().kind(),
              ControlError::Kind::Replay);
    // This makes 0x65000010 the newest time, so the next datagram at 0x65000000 is too old even
    // with a fresh packet id.
    EXPECT_TRUE(unwrap_control_datagram(ours, datagram(0x65000010)).has_value());
    EXPECT_EQ(unwrap_control_datagram(ours, datagram(0x65000000)).error().kind(), ControlError::Kind::Replay);
    // The repeat of first, the datagram one past the tolerance, and the one just refused.
    EXPECT_EQ(ours.rejected().replayed, 3u);

    // Authentic datagrams of more other sessions than are kept neither make
    // the channel forget the session in use nor are taken twice while kept.
    std::vector<std::uint8_t> other_first;
    // kServerReplaySessions + 1 sessions that differ in their first byte (0x40, 0x41, ...); each
    // is authentic but not the accepted server session.
    for (std::uint8_t i = 0; i < kServerReplaySessions + 1; ++i) {
      SessionId other = server.local_session_id();
      other[0] = static_cast<std::uint8_t>(0x40 + i);
      ControlChannelTestAccess::set_local_session_id(server, other);
      const auto d = datagram(0x65000020);
      // Keeps the datagram of the last, newest other session.
      if (i == kServerReplaySessions) other_first = d;
      EXPECT_EQ(unwrap_control_datagram(ours, d).error().kind(), ControlError::Kind::UnknownSession);
    }
    // That session's datagram is still remembered, so a repeat is Replay, not UnknownSession
    // again.
    EXPECT_EQ(unwrap_control_datagram(ours, other_first).error().kind(), ControlError::Kind::Replay);
    // The accepted session's first datagram is still refused after all the other sessions.
    EXPECT_EQ(unwrap_control_datagram(ours, first).error().kind(), ControlError::Kind::Replay);
    // The three above plus these two.
    EXPECT_EQ(ours.rejected().replayed, 5u);
  }
}

TEST(ControlUnwrap, OnceTheServerIsKnownOtherSessionsAreDropped) {
  // Plain channel, so only the session id decides.
  auto channel = fixed_channel(std::nullopt);
  // Pins the server session to 09..09.
  channel.accept_server_session(SessionId{9, 9, 9, 9, 9, 9, 9, 9});
  // Control packet (opcode 4) from session kSid.
  const auto from_other = unhex(S({"20", kSid, "00", "00000000"}));
  EXPECT_EQ(unwrap_control_datagram(channel, from_other).error().kind(), ControlError::Kind::UnknownSession);
  EXPECT_EQ(channel.rejected().unknown_session, 1u);
  // The same packet from the pinned session is taken.
  EXPECT_TRUE(unwrap_control_datagram(channel, unhex(S({"20", "0909090909090909", "00", "00000000"}))).has_value());
  // A new server reset still reaches the session, which decides about it.
  EXPECT_TRUE(unwrap_control_datagram(channel, unhex(S({"40", kSid, "00", "00000000"}))).has_value());
}

}  // namespace
}  // namespace tarnlink::openvpn

namespace tarnlink::openvpn {
namespace {

// The first reply of a real openvpn 2.6 server (its P_CONTROL_HARD_RESET_SERVER_V2,
// acknowledging our hard reset), captured once with the key it was made with.
struct CapturedReply {
  // One captured reply with the static key, both session ids and the datagram, all as hex.
  const char* name;
  std::optional<TlsWrap> wrap;
  std::optional<Digest> digest;
  // Used only when wrap is set; the plain row's key is never read.
  const char* key;
  const char* client_session;
  const char* server_session;
  const char* datagram;
};

// Built once; every row is a server hard reset acknowledging the client's packet id 0.
const std::vector<CapturedReply>& captured_replies() {
  static const std::vector<CapturedReply> replies = {
      {"plain", std::nullopt, std::nullopt, "", "a2ad3c834f6cc850", "289d0c5e2d29d5b6",
       "40289d0c5e2d29d5b60100000000a2ad3c834f6cc85000000000"},
      {"tls-auth SHA256", TlsWrap::Auth, Digest::Sha256,
       "2cbfea66977e9b11249769b66d9d2f82f3b833e3fe94165c1df7911443661668c5ae2712f826fc5828a3bbb567a194529bab33371f78ee7"
       "c6ec0f57bed069d3e7dc63d6be3e28939277418b685f734c4c0a970d16be47fbf68e898731de89183a6f02eb299281b4cbca350a32f5f"
       "f68b79ac6f0b539d55c9e6424c10d53ee8e9260dc1e02a8d4bdbe9ac29b74cf6efb6f282429591b487ecddd8b416cb2d4285b23f1e0af0"
       "a1fd8f79ecfcca14cb2f92473aed6f07daaf35bacc758d8693c3f60e99df37d0ef860ff5c800ddf7bb4faa4e442ec3431a6bdf2cab6319"
       "2d4289e5c603c24441d7e8bd5838637fb585ad849f6f8429f5b99d3bc012dea61f6398c1",
       "eac84c47234c9d55", "5221fd20c72dea28",
       "405221fd20c72dea28be8061f5e778f4c4ae467b04b447be3c5cbfa8f1b369e0f2e6366a5dcf973e41000000016b1df14001000000"
       "00eac84c47234c9d5500000000"},
      {"tls-crypt", TlsWrap::Crypt, std::nullopt,
       "b10ebed40947c91bd0de3d12cec4083ff3375814fed928af7b7f0ef1bb54292e2ece07d289681169365ed5cf0c44fdb4740391b17f9efc"
       "cb449495ea2465e1363ae02d09246d8089fd1b7903326b2a5fe0da625866cd2b1a1bfa56b13ee7302d8c46148cc63dfeab43b4166faf9d"
       "25480c07ce043c8b42c6faae23d0c7e982a17bbc169b1ea1d3b4a0a4cda908ce95f4bc2e301254dc6771e6e4a81617d7062f4f7d6c4370"
       "b8907f64e56dc2d2aaebe6b06d5e220344ab8c554eeef8da6840f7d32a57b3d9aa6a8c04821d0daa9383e0248757f7a880661e91139e3d"
       "c875dc3f484034f19b015a947f58367955ee77d6fcce8f7c27f3ddce3abef29241737f61",
       "7e3d2faa4c1bc172", "5e6979512dc06813",
       "405e6979512dc06813000000016b1df14375b132b612f640031f711bd23733612f3827048f398bfed14b43cae2d932e17ca87f2a610b4c"
       "c59aa13edf90ba5fea10ae"},
  };
  return replies;
}

// Direction and digest come from the caller, not the record, so tests can pick wrong ones; the
// constructed channel is dereferenced, so each combination used must be accepted.
ControlChannel client_channel(const CapturedReply& c, std::optional<std::uint8_t> direction,
                              std::optional<Digest> digest) {
  std::optional<std::pair<TlsWrap, StaticKey>> key;
  if (c.wrap) {
    StaticKey k;
    const auto bytes = unhex(c.key);
    // Copies the decoded key into the StaticKey's fixed array.
    std::copy(bytes.begin(), bytes.end(), k.key.begin());
    k.direction = direction;
    key = std::pair{*c.wrap, k};
  }
  auto channel = *new_control_channel(key, digest, 0);
  const auto sid = unhex(c.client_session);
  SessionId id{};
  std::copy(sid.begin(), sid.end(), id.begin());
  // Our session becomes the captured client session, so the server's ACK names us.
  ControlChannelTestAccess::set_local_session_id(channel, id);
  return channel;
}

TEST(ControlCapturedServer, ClientOfKeyDirectionOneReadsTheServersReset) {
  for (const auto& c : captured_replies()) {
    SCOPED_TRACE(c.name);
    // Reads with key direction 1 and the captured digest.
    auto channel = client_channel(c, 1, c.digest);
    // Queues our hard reset as packet id 0, giving the server's ACK of id 0 something to remove.
    queue_control_message(channel, kControlHardResetClientV2, 0, {});
    const auto packet = unwrap_control_datagram(channel, unhex(c.datagram));
    ASSERT_TRUE(packet.has_value()) << packet.error().text();
    EXPECT_EQ(packet->opcode, kControlHardResetServerV2);
    EXPECT_EQ(packet->key_id, 0);
    EXPECT_EQ(hex(packet->session_id), c.server_session);
    EXPECT_EQ(packet->acks, std::vector<std::uint32_t>{0});
    EXPECT_EQ(hex(*packet->remote_session_id), c.client_session);
    EXPECT_EQ(packet->packet_id, 0u);
    EXPECT_TRUE(packet->payload.empty());
    // Its ACK took our hard reset off the queue.
    EXPECT_TRUE(channel.send_queue().empty());
  }
}

TEST(ControlCapturedServer, WrongDirectionOrDigestFailsAuthentication) {
  for (const auto& c : captured_replies()) {
    if (!c.wrap) continue;
    SCOPED_TRACE(c.name);
    // Direction 0 with the right digest, for every wrapped row.
    std::vector<std::pair<std::optional<std::uint8_t>, std::optional<Digest>>> wrong = {{0, c.digest}};
    // tls-auth is also tried with the right direction but SHA1 in place of the captured digest.
    if (c.wrap == TlsWrap::Auth) wrong.push_back({1, Digest::Sha1});
    for (const auto& [direction, digest] : wrong) {
      auto channel = client_channel(c, direction, digest);
      const auto packet = unwrap_control_datagram(channel, unhex(c.datagram));
      ASSERT_FALSE(packet.has_value());
      // Each wrong key or digest passes the length checks and fails at the tag, not as Malformed.
      EXPECT_EQ(packet.error().kind(), ControlError::Kind::Authentication);
    }
  }
}

}  // namespace
}  // namespace tarnlink::openvpn
