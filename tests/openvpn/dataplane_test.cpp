// The data channel against byte fixtures computed independently
// (dataplane_fixtures.py) and against OpenSSL's one-shot functions used as a
// reference: layouts, ciphers, framing, the replay window, packet-id limits,
// the keep-alive ping and MSS clamping.
#include "openvpn/dataplane.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/debug.hpp"
#include "openvpn/dataplane_access.hpp"

namespace tarnlink::openvpn {
namespace {

using Buf = std::vector<std::uint8_t>;

// Parses two hex digits per byte. Letters of either case map through the 0x20 bit, and a trailing
// odd digit is dropped. Characters outside 0-9 and a-f are not checked, so every string passed
// here has to be plain hex. An empty string gives an empty buffer.
Buf hex(std::string_view s) {
  Buf out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// Bytes 0..255: slot 0 is 00 01 .., slot 1 40 41 .., slot 2 80 81 .., slot 3 c0 c1 ..
KeyBlock counting_block() {
  // As the tests use it, offset 0 holds the client's outbound cipher key and offset 64 its
  // outbound HMAC key or GCM implicit IV. Offsets 128 and 192 are the inbound counterparts, with
  // which the tests hand-seal packets the client will open.
  KeyBlock kb;
  for (std::size_t i = 0; i < 256; ++i) kb.bytes[i] = static_cast<std::uint8_t>(i);
  return kb;
}

// The server's view of the same key block: its outbound slots are the
// client's inbound ones.
KeyBlock mirrored(const KeyBlock& kb) {
  // Swaps the two 128-byte halves, so a channel built from the result seals with the keys a
  // counting-block channel opens with, and the other way round. Mirroring twice gives back the
  // original block.
  KeyBlock m;
  std::copy_n(kb.bytes.begin() + 128, 128, m.bytes.begin());
  std::copy_n(kb.bytes.begin(), 128, m.bytes.begin() + 128);
  return m;
}

// The concatenation of the parts.
Buf cat(std::initializer_list<Bytes> parts) {
  // Works in two passes: the first sums the sizes so the output is allocated once, the second
  // copies each part at its running offset. An empty list yields an empty buffer.
  std::size_t n = 0;
  for (Bytes p : parts) n += p.size();
  Buf out(n);
  std::size_t at = 0;
  for (Bytes p : parts) {
    std::copy(p.begin(), p.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += p.size();
  }
  return out;
}

// The payload every fixture test compares against: the sealed fixtures must equal its sealing, and
// the open fixtures must yield it. Changing it breaks both tables.
const Buf kPayload = hex("4500001c00010000401100000a0800020a08000104d2162e00080000");

// Two ends of one tunnel. The client is built from the counting block and the server from its
// mirror, so each opens what the other seals.
struct Pair {
  DataChannel client;
  DataChannel server;
};

// The defaults give a P_DATA_V1 channel (no peer id) with key id 0, no framing, compression off
// and MTU 1500. Both ends share every parameter except the key block.
Pair make_pair(Cipher cipher, Digest digest, std::uint32_t peer_id = kNoPeerId,
               FramingMode framing = FramingMode::Disabled, std::uint8_t key_id = 0, std::uint16_t mtu = 1500) {
  const KeyBlock kb = counting_block();
  return {new_data_channel(key_id, cipher, digest, kb, peer_id, framing, Compression::Disabled, mtu),
          new_data_channel(key_id, cipher, digest, mirrored(kb), peer_id, framing, Compression::Disabled, mtu)};
}

// On failure the test is marked failed with the error's debug form, and an empty buffer comes
// back, so later comparisons fail instead of reading a stale buffer.
Buf seal(DataChannel& ch, const Buf& payload) {
  Buf out(4352);
  auto n = seal_data_packet(ch, payload, out);
  EXPECT_TRUE(n.has_value()) << (n ? "" : debug_string(n.error()));
  out.resize(n.value_or(0));
  return out;
}

// Opens and returns the IP packet; an empty result for a keep-alive.
DataResult<Buf> open(DataChannel& ch, const Buf& datagram) {
  // Errors pass through unchanged. A success with no packet (the keep-alive case) becomes an empty
  // buffer. Otherwise the offset/length window is copied out, since the plaintext need not start
  // at the first byte of out.
  Buf out(4352);
  auto r = open_data_packet(ch, datagram, out);
  if (!r) return std::unexpected(r.error());
  if (!*r) return Buf{};
  return Buf(out.begin() + static_cast<std::ptrdiff_t>((*r)->offset),
             out.begin() + static_cast<std::ptrdiff_t>((*r)->offset + (*r)->length));
}

// Shorthand so that expected crypto failures compare equal to the DataError that sealing and
// opening return.
DataError crypto_error(CryptoError e) { return DataError::crypto(e); }

// AES-GCM the way a server seals, with OpenSSL's one-shot calls: used to make
// packets the channel itself would refuse to seal.
Buf reference_gcm(Bytes key, Bytes implicit_iv, Bytes header, std::uint32_t packet_id, Bytes plain) {
  // The packet id goes big-endian into the first 4 bytes of a 12-byte nonce, followed by the first
  // 8 bytes of the implicit IV. The AAD is the id, preceded by the header only when the header is
  // a 4-byte P_DATA_V2 one. Output is header, id, 16-byte tag, ciphertext: a 1-byte header and
  // 28-byte plaintext give 1 + 4 + 16 + 28 = 49 bytes. A 16-byte key selects AES-128-GCM, any
  // other length AES-256-GCM.
  Buf pid = {static_cast<std::uint8_t>(packet_id >> 24), static_cast<std::uint8_t>(packet_id >> 16),
             static_cast<std::uint8_t>(packet_id >> 8), static_cast<std::uint8_t>(packet_id)};
  const Buf nonce = cat({pid, implicit_iv.first(8)});
  const Buf aad = header.size() == 4 ? cat({header, pid}) : pid;
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The ciphertext buffer gets 16 spare bytes for whatever EncryptFinal writes; they are trimmed
  // off in the return, since GCM yields exactly as many ciphertext bytes as plaintext.
  Buf ct(plain.size() + 16), tag(16);
  int len = 0;
  EVP_EncryptInit_ex2(ctx, c, key.data(), nonce.data(), nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, ct.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return cat({header, pid, tag, Bytes(ct).first(plain.size())});
}

// Decrypts a GCM datagram sealed by the client with the counting block,
// returning the framed plaintext as it went on the wire.
Buf reference_gcm_plaintext(const Buf& datagram) {
  const KeyBlock kb = counting_block();
  // The opcode in the top five bits picks the header length: 4 for P_DATA_V2, else 1. The
  // ciphertext starts after the header, the 4-byte id and the 16-byte tag, hence the 20.
  const std::size_t hdr = (datagram[0] >> 3) == kDataV2 ? 4 : 1;
  // The nonce is the wire packet id plus 8 bytes from offset 64, the client's outbound implicit
  // IV. The key is the block's first 16 bytes, so only AES-128-GCM datagrams sealed by a
  // counting-block client come out right.
  const Buf nonce = cat({Bytes(datagram).subspan(hdr, 4), Bytes(kb.bytes).subspan(64, 8)});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Buf plain(datagram.size() - hdr - 20);
  int len = 0;
  EVP_DecryptInit_ex2(ctx, EVP_aes_128_gcm(), kb.bytes.data(), nonce.data(), nullptr);
  // No tag is set and no final call is made: the keystream alone recovers the framed bytes.
  // Authentication is left to the server's own open in the calling test.
  EVP_DecryptUpdate(ctx, plain.data(), &len, datagram.data() + hdr + 20, static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return plain;
}

// ---------------------------------------------------------------- layouts

struct SealFixture {
  const char* name;
  Cipher cipher;
  std::uint8_t key_id;
  std::uint32_t peer_id;
  const char* datagram;
};

// Each fixture is the first seal on a fresh channel, so it carries packet id 1 and the counter
// reads 1 afterwards. Any change to the header, nonce or AAD layout changes the bytes. Key id 1
// with peer id 0x000102 gives a P_DATA_V2 header.
TEST(DataChannel, GcmSealMatchesFixtures) {
  const SealFixture fixtures[] = {
      {"AES-128-GCM P_DATA_V1", Cipher::Aes128Gcm, 0, kNoPeerId,
       "30000000010e5fa6b6a2d56a657da4b01cd48b657d9703fcfbdcd23a90c2cc29ad12bf7aafce1f4a0bc01cb0ab604638af"},
      {"AES-256-GCM P_DATA_V2", Cipher::Aes256Gcm, 1, 0x000102,
       "4900010200000001a6b4624db1c78e1f99ca7647f86dbc4a8ecb7ba16bb7a6c955af54777e3e0821f96539a0f41b8463f344e7b9"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    DataChannel ch = new_data_channel(f.key_id, f.cipher, Digest::Sha1, counting_block(), f.peer_id,
                                      FramingMode::Disabled, Compression::Disabled, 1500);
    EXPECT_EQ(seal(ch, kPayload), hex(f.datagram));
    EXPECT_EQ(ch.last_packet_id(), 1u);
  }
}

struct OpenFixture {
  const char* name;
  Cipher cipher;
  Digest digest;
  std::uint8_t key_id;
  std::uint32_t peer_id;
  const char* datagram;
};

// These channels are built from the unmirrored counting block, so they open with the inbound keys
// at offsets 128 and 192, as a client receiving from a server would.
TEST(DataChannel, OpenAcceptsFixturesOnceAndRefusesTampering) {
  const OpenFixture fixtures[] = {
      {"AES-128-GCM P_DATA_V1", Cipher::Aes128Gcm, Digest::Sha1, 0, kNoPeerId,
       "30000000074e2b10ea716ed1ad2ebe5759ae97e76a39f7a54269a5c78ab92ef0e76a87f5ffeaef663c8b9a50cb6582c7f1"},
      {"AES-256-GCM P_DATA_V2", Cipher::Aes256Gcm, Digest::Sha1, 1, 0x000102,
       "4900010200000007fee99e8310ab97a9df7b831098a7e0c4513692512ef8c7c7dd94a039106c6b3148ae34318042c1e4b79c9462"},
      {"AES-128-CBC HMAC-SHA1 P_DATA_V1", Cipher::Aes128Cbc, Digest::Sha1, 2, kNoPeerId,
       "3200e273785505165c156f2d4eb6837bc9d73c902ff0e1d2c3b4a5968778695a4b3c2d1e0fb978056db6708f348ad9c50232f66539"
       "9900531331d71d050b8ab5c1049920ed6df22db3d1367dfda359bf5c4372f90d"},
      {"AES-256-CBC HMAC-SHA256 P_DATA_V2", Cipher::Aes256Cbc, Digest::Sha256, 3, 0x000102,
       "4b00010285c08110ffddfd7aba9193ef7bb8a08ad84aa9d5dea4f1bc915aac7369383079f0e1d2c3b4a5968778695a4b3c2d1e0f3e"
       "adce0b6550fecf5f2f60ce4db8f23175363942e9d7e4e245aa4223308446f2c7396b50275100c307d84f5f049be1f8"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    const Buf datagram = hex(f.datagram);
    // Every byte after the header is authenticated (for GCM P_DATA_V2 the
    // header too, but its peer id is checked first).
    const std::size_t hdr = f.peer_id == kNoPeerId ? 1 : 4;
    // The flipped bytes are the first after the header, and those 4 and 20 bytes further on, plus
    // the last. For GCM these are the packet id, the tag start, the ciphertext start and the end.
    // For CBC with SHA-1 they are two HMAC bytes, the IV start and the last ciphertext byte; with
    // SHA-256 the third still lands inside the HMAC.
    for (std::size_t at : {hdr, hdr + 4, hdr + 20, datagram.size() - 1}) {
      // A fresh channel per flip, so nothing one attempt records can affect the next.
      DataChannel ch = new_data_channel(f.key_id, f.cipher, f.digest, counting_block(), f.peer_id,
                                        FramingMode::Disabled, Compression::Disabled, 1500);
      Buf bad = datagram;
      bad[at] ^= 0x01;
      EXPECT_EQ(open(ch, bad).error(), crypto_error(CryptoError::authentication())) << "byte " << at;
      // A highest accepted id of 0 shows that a datagram failing authentication leaves the replay
      // window as it was.
      EXPECT_EQ(ch.replay_window().highest(), 0u);
    }
    DataChannel ch = new_data_channel(f.key_id, f.cipher, f.digest, counting_block(), f.peer_id, FramingMode::Disabled,
                                      Compression::Disabled, 1500);
    // The untouched datagram opens once. Opening the same bytes again is refused as a replay,
    // because its id is now recorded.
    EXPECT_EQ(open(ch, datagram), kPayload);
    EXPECT_EQ(open(ch, datagram).error(), DataError::replay());
  }
}

// The CBC IV is random, so a sealed packet is checked against OpenSSL's
// one-shot HMAC and decryption with the client's outbound keys.
TEST(DataChannel, CbcSealLayout) {
  struct Case {
    Cipher cipher;
    Digest digest;
    const EVP_CIPHER* evp;
    const EVP_MD* md;
    std::size_t key_len;
    std::uint32_t peer_id;
  };
  const Case cases[] = {
      {Cipher::Aes128Cbc, Digest::Sha256, EVP_aes_128_cbc(), EVP_sha256(), 16, kNoPeerId},
      {Cipher::Aes192Cbc, Digest::Sha1, EVP_aes_192_cbc(), EVP_sha1(), 24, 7},
      {Cipher::Aes256Cbc, Digest::Sha512, EVP_aes_256_cbc(), EVP_sha512(), 32, 0x123456},
  };
  const KeyBlock kb = counting_block();
  for (const auto& c : cases) {
    DataChannel ch =
        new_data_channel(5, c.cipher, c.digest, kb, c.peer_id, FramingMode::Disabled, Compression::Disabled, 1500);
    // Two seals: the second, with packet id 2, is checked in detail, and the first only supplies
    // an IV to compare against.
    const Buf first = seal(ch, kPayload);
    const Buf d = seal(ch, kPayload);
    // The digest size: 20 for SHA-1, 32 for SHA-256, 64 for SHA-512. The HMAC key read from the
    // block has the same length.
    const std::size_t hdr = c.peer_id == kNoPeerId ? 1 : 4;
    const std::size_t mac_len = static_cast<std::size_t>(EVP_MD_get_size(c.md));
    SCOPED_TRACE(mac_len);
    // 0x35 is opcode 6 (P_DATA_V1) with key id 5. 0x4D is opcode 9 (P_DATA_V2) with key id 5,
    // followed by the 24-bit peer id.
    Buf expected_hdr = c.peer_id == kNoPeerId
                           ? Buf{0x35}
                           : Buf{0x4D, static_cast<std::uint8_t>(c.peer_id >> 16),
                                 static_cast<std::uint8_t>(c.peer_id >> 8), static_cast<std::uint8_t>(c.peer_id)};
    ASSERT_TRUE(std::equal(expected_hdr.begin(), expected_hdr.end(), d.begin()));
    // Id 2 and 28 bytes of payload make two whole blocks, and a third of
    // padding follows.
    ASSERT_EQ(d.size(), hdr + mac_len + 16 + 48);
    // The size check above fixes the layout. For example, SHA-256 with P_DATA_V1 gives 1 + 32 + 16
    // + 48 = 97 bytes, and SHA-512 with P_DATA_V2 gives 4 + 64 + 16 + 48 = 132.
    unsigned mac_out = 0;
    std::uint8_t mac[64];
    // The HMAC is keyed from offset 64 and covers the IV and ciphertext, everything after the MAC
    // itself. The 64-byte buffer holds the longest digest, SHA-512.
    HMAC(c.md, kb.bytes.data() + 64, static_cast<int>(mac_len), d.data() + hdr + mac_len, d.size() - hdr - mac_len, mac,
         &mac_out);
    EXPECT_TRUE(std::equal(mac, mac + mac_out, d.begin() + static_cast<std::ptrdiff_t>(hdr)));
    Buf plain(48 + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher key comes from offset 0 and the IV from the datagram. Padding stays on, so
    // DecryptFinal fails on a malformed last block, which the ASSERT catches.
    EVP_DecryptInit_ex2(ctx, c.evp, kb.bytes.data(), d.data() + hdr + mac_len, nullptr);
    EVP_DecryptUpdate(ctx, plain.data(), &n1, d.data() + hdr + mac_len + 16, 48);
    ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    // With padding on, the update call returns the first 32 bytes and holds back the last block.
    // Final strips that block, as it is all padding, so n1 + n2 is the 32 bytes of id and payload.
    plain.resize(static_cast<std::size_t>(n1 + n2));
    EXPECT_EQ(plain, cat({Buf{0, 0, 0, 2}, kPayload}));
    // Fresh IVs.
    EXPECT_FALSE(std::equal(first.begin() + static_cast<std::ptrdiff_t>(hdr + mac_len),
                            first.begin() + static_cast<std::ptrdiff_t>(hdr + mac_len + 16),
                            d.begin() + static_cast<std::ptrdiff_t>(hdr + mac_len)));
  }
}

// 6 ciphers × 5 digests × 2 key ids × 3 peer-id settings make 180 channel pairs. Each seals a
// 28-byte, a maximum-size and a one-byte payload in turn. Peer id 0 is not kNoPeerId and still
// selects P_DATA_V2.
TEST(DataChannel, EveryCipherDigestAndKeyIdRoundTrips) {
  const Cipher ciphers[] = {Cipher::Aes128Cbc, Cipher::Aes192Cbc, Cipher::Aes256Cbc,
                            Cipher::Aes128Gcm, Cipher::Aes192Gcm, Cipher::Aes256Gcm};
  const Digest digests[] = {Digest::Sha1, Digest::Sha224, Digest::Sha256, Digest::Sha384, Digest::Sha512};
  // The largest payload sealing accepts; one byte more is refused in SealRefusals.
  Buf big(kMaxDataPayload, 0xA5);
  big[0] = 0x45;
  for (Cipher c : ciphers) {
    for (Digest d : digests) {
      for (std::uint8_t key_id : {0, 7}) {
        for (std::uint32_t peer : {kNoPeerId, 0u, 0xABCDEFu}) {
          SCOPED_TRACE(testing::Message() << int(c) << "/" << int(d) << " key " << int(key_id) << " peer " << peer);
          auto [client, server] = make_pair(c, d, peer, FramingMode::Disabled, key_id);
          for (const Buf& p : {kPayload, big, Buf{0x45}}) {
            const Buf datagram = seal(client, p);
            // The first byte carries the key id in its low three bits and the opcode above them.
            EXPECT_EQ(datagram[0] & 7, key_id);
            EXPECT_EQ(datagram[0] >> 3, peer == kNoPeerId ? kDataV1 : kDataV2);
            EXPECT_EQ(open(server, datagram), p);
          }
        }
      }
    }
  }
}

TEST(DataChannel, SealedLengths) {
  const Buf payload(100, 0x45);
  auto [plain, s1] = make_pair(Cipher::Aes128Gcm, Digest::Sha1);
  auto [lzo, s2] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, kNoPeerId, FramingMode::CompLzo);
  auto [v2, s3] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, 9);
  // A 100-byte payload under AES-128-GCM takes 1 header + 4 id + 16 tag + 100 = 121 bytes. CompLzo
  // adds its one framing byte (122), and a peer id makes the header 4 bytes (124).
  EXPECT_EQ(seal(plain, payload).size(), 121u);
  EXPECT_EQ(seal(lzo, payload).size(), 122u);
  EXPECT_EQ(seal(v2, payload).size(), 124u);
}

// ---------------------------------------------------------------- framing

TEST(DataChannel, FramingGoesOutAndComesBack) {
  struct Case {
    FramingMode mode;
    const char* payload;
    const char* on_wire;
  };
  // As the cases show, CompLzo and CompressPrepend prefix 0xfa, and CompressSwap puts 0xfb first
  // and moves the packet's first byte to the end. CompressV2 leaves a packet starting 0x45 as it
  // is, but puts 0x50 0x00 in front of one starting 0x50.
  const Case cases[] = {
      {FramingMode::Disabled, "450000aa01", "450000aa01"},
      {FramingMode::CompLzo, "450000aa01", "fa450000aa01"},
      {FramingMode::CompressPrepend, "450000aa01", "fa450000aa01"},
      {FramingMode::CompressSwap, "450000aa01", "fb0000aa0145"},
      {FramingMode::CompressV2, "450000aa01", "450000aa01"},
      {FramingMode::CompressV2, "50aa01", "500050aa01"},
      // A payload that starts like a framing byte is framed like any other.
      {FramingMode::CompLzo, "66fa", "fa66fa"},
      {FramingMode::CompressSwap, "fb", "fbfb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_wire);
    auto [client, server] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, kNoPeerId, c.mode);
    const Buf datagram = seal(client, hex(c.payload));
    // The wire bytes are read by decrypting with the reference, bypassing the server. The server's
    // open must then undo exactly this framing to give back the payload.
    EXPECT_EQ(reference_gcm_plaintext(datagram), hex(c.on_wire));
    EXPECT_EQ(open(server, datagram), hex(c.payload));
  }
}

TEST(DataChannel, StripCompressionFraming) {
  struct Case {
    FramingMode mode;
    const char* in;
    DataResult<const char*> out;
  };
  // These std::unexpected values convert to DataResult<const char*>, so error and success cases
  // share one table.
  const auto truncated = std::unexpected(DataError::truncated());
  const auto compressed = std::unexpected(DataError::compressed());
  // Reading across the cases: outside Disabled, empty input is truncated, and so is a lone 0x50
  // under CompressV2. 0x50 followed by a non-zero byte, or 0x66, is refused as compressed. A
  // CompLzo 0xfa with nothing after it yields an empty window without error. A 0xfb swaps the last
  // byte back to the front ("fb000145" gives "450001"). A first byte that is no marker, like 0x50
  // under CompLzo, passes through.
  const Case cases[] = {
      {FramingMode::Disabled, "", ""},
      {FramingMode::Disabled, "fa45", "fa45"},
      {FramingMode::CompressV2, "", truncated},
      {FramingMode::CompressV2, "50", truncated},
      {FramingMode::CompressV2, "5001aa", compressed},
      {FramingMode::CompressV2, "500045", "45"},
      {FramingMode::CompressV2, "4500", "4500"},
      {FramingMode::CompressV2, "fa45", "fa45"},
      {FramingMode::CompLzo, "", truncated},
      {FramingMode::CompLzo, "66aa", compressed},
      {FramingMode::CompLzo, "fa45", "45"},
      {FramingMode::CompLzo, "fa", ""},
      {FramingMode::CompLzo, "fb000145", "450001"},
      {FramingMode::CompLzo, "5001", "5001"},
      {FramingMode::CompressSwap, "4500", "4500"},
      {FramingMode::CompressSwap, "66", compressed},
      {FramingMode::CompressPrepend, "fb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.in);
    Buf buf = hex(c.in);
    auto r = strip_compression_framing(c.mode, buf);
    // Success versus error must match before either side is examined; a mismatch stops this case.
    ASSERT_EQ(r.has_value(), c.out.has_value());
    if (!r) {
      EXPECT_EQ(r.error(), c.out.error());
      continue;
    }
    EXPECT_EQ(Buf(buf.begin() + static_cast<std::ptrdiff_t>(r->offset),
                  buf.begin() + static_cast<std::ptrdiff_t>(r->offset + r->length)),
              hex(*c.out));
  }
}

TEST(DataChannel, InboundFramingErrorsStillUseUpTheId) {
  auto [client, server] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, kNoPeerId, FramingMode::CompressV2);
  const KeyBlock kb = counting_block();
  // The client opens packets hand-sealed with its inbound key (offset 128) and implicit IV (offset
  // 192); the server end of the pair is not used.
  const Bytes key(kb.bytes.data() + 128, 16), iv(kb.bytes.data() + 192, 8);
  const Buf hdr = {0x30};
  // Id 1 authenticates but carries compressed framing, so it is refused. Its id is recorded all
  // the same, so valid content under id 1 on the next line is refused as a replay.
  EXPECT_EQ(open(client, reference_gcm(key, iv, hdr, 1, hex("5001aa"))).error(), DataError::compressed());
  EXPECT_EQ(open(client, reference_gcm(key, iv, hdr, 1, hex("45"))).error(), DataError::replay());
  EXPECT_EQ(open(client, reference_gcm(key, iv, hdr, 2, hex("500045"))), hex("45"));
  // Nothing left after the framing.
  EXPECT_EQ(open(client, reference_gcm(key, iv, hdr, 3, hex("5000"))).error(), DataError::truncated());
  // An empty plaintext under id 4 also authenticates, and is refused as truncated rather than
  // passed on as an empty packet.
  EXPECT_EQ(open(client, reference_gcm(key, iv, hdr, 4, Buf{})).error(), DataError::truncated());
}

// ---------------------------------------------------------------- ping

TEST(DataChannel, KeepAlivePing) {
  // Each mode gets a fresh pair, so within it the three seals use ids 1, 2 and 3.
  for (FramingMode mode : {FramingMode::Disabled, FramingMode::CompLzo, FramingMode::CompressV2}) {
    auto [client, server] = make_pair(Cipher::Aes256Gcm, Digest::Sha1, kNoPeerId, mode);
    const Buf ping(kPingPayload.begin(), kPingPayload.end());
    // The exact ping bytes open as a success with no packet, shown here as an empty buffer. One
    // byte more or one fewer is delivered as ordinary data, so only an exact match counts as a
    // keep-alive.
    auto r = open(server, seal(client, ping));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    Buf longer = ping;
    longer.push_back(0);
    EXPECT_EQ(open(server, seal(client, longer)), longer);
    EXPECT_EQ(open(server, seal(client, Buf(ping.begin(), ping.end() - 1))), Buf(ping.begin(), ping.end() - 1));
  }
}

// ---------------------------------------------------------------- replay

TEST(ReplayWindow, Sequences) {
  // refused is what check_replay is expected to return: true for an id to drop.
  struct Step {
    std::uint32_t id;
    bool refused;
  };
  // In the first sequence 0 is refused although it is neither old nor seen. An id more than 96
  // below the highest accepted one is too old: after 200, 104 passes and 103 fails (103 + 96 <
  // 200). In the third sequence, 30 is accepted after 96 (66 below) but refused after 128 (126 <
  // 128). 32, exactly 96 below 128, is refused only because it was seen.
  const std::vector<std::vector<Step>> sequences = {
      // In order, reordered within the window, replayed.
      {{1, false}, {3, false}, {2, false}, {2, true}, {3, true}, {0, true}},
      // Too old after a move to 200: 104 is the oldest still accepted.
      {{1, false}, {200, false}, {104, false}, {103, true}, {104, true}, {199, false}, {0, true}},
      // One word ahead keeps the words behind.
      {{31, false},
       {32, false},
       {64, false},
       {96, false},
       {31, true},
       {30, false},
       {128, false},
       {30, true},
       {32, true},
       {33, false}},
      // Far ahead: everything but the new id is forgotten, then refused as too old.
      {{5, false}, {4000000000u, false}, {5, true}, {3999999904u, false}, {3999999903u, true}},
  };
  // A fresh window per sequence.
  for (const auto& seq : sequences) {
    ReplayWindow w;
    for (const Step& s : seq) EXPECT_EQ(check_replay(w, s.id), s.refused) << "id " << s.id;
  }
}

// After ids 1 to 5, the jump to 200 moves past all four words. No stale bits for 1..5 may land on
// 104..199, so every id there is accepted once. Then every id from 104 to 200 is refused as seen,
// and those below 104 as too old.
TEST(ReplayWindow, JumpPastFourWordsClearsThemAll) {
  ReplayWindow w;
  for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_FALSE(check_replay(w, id));
  ASSERT_FALSE(check_replay(w, 200));
  for (std::uint32_t id = 104; id < 200; ++id) EXPECT_FALSE(check_replay(w, id)) << id;
  for (std::uint32_t id = 104; id <= 200; ++id) EXPECT_TRUE(check_replay(w, id)) << id;
  for (std::uint32_t id : {1u, 5u, 103u}) EXPECT_TRUE(check_replay(w, id)) << id;
}

// Ids accepted once each, in a shuffled but window-respecting order, agree
// with a plain set of seen ids.
TEST(ReplayWindow, AgreesWithASetOfSeenIds) {
  ReplayWindow w;
  // Indexed by id; ids here run from 1 to 4999.
  std::vector<bool> seen(5000);
  std::uint32_t highest = 0;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential generator with a fixed seed, so every run sees the same ids.
    x = x * 1103515245u + 12345u;
    // The base advances one id every five steps, plus a jitter of 0 to 129. Ids can therefore land
    // above the highest, or more than 96 below it (up to 129). The base peaks at 3999 + 129 =
    // 4128, so the modulus 4999 never wraps.
    const std::uint32_t id = 1 + (i / 5 + (x >> 16) % 130) % 4999;
    // The model refuses an id already accepted, or more than 96 below the highest accepted. With
    // highest 200, id 103 gives 199 < 200 and is refused; id 104 gives 200 and is accepted if
    // unseen.
    const bool expect_refused = seen[id] || id + 96 < highest;
    ASSERT_EQ(check_replay(w, id), expect_refused) << "id " << id << " highest " << highest;
    // Only accepted ids update the model, matching a window that records nothing for a refused id.
    if (!expect_refused) {
      seen[id] = true;
      highest = std::max(highest, id);
    }
  }
}

// ---------------------------------------------------------------- packet ids

// Nothing outside the channel writes its packet-id counter (the variable
// part of every AES-GCM nonce under its key) or its replay window: both
// are read through const accessors, and only sealing and authenticated
// opening move them.
template <typename C>
concept CounterWritable = requires(C& c) { c.last_packet_id = 0u; } || requires(C& c) { c.last_packet_id() = 0u; };
// True if the window can be replaced through a public field or a mutable accessor result, or
// advanced in place through accept on what replay_window() returns.
template <typename C>
concept WindowWritable = requires(C& c) { c.replay = ReplayWindow{}; } ||
                         requires(C& c) { c.replay_window() = ReplayWindow{}; } ||
                         requires(C& c) { c.replay_window().accept(1u); };
// Keeps the concept from passing vacuously. ReplayWindow itself can be assigned and accepts
// accept(1u), so WindowWritable can fail on DataChannel only because of what its accessor yields.
static_assert(std::is_copy_assignable_v<ReplayWindow> && requires(ReplayWindow& w) { w.accept(1u); });
// Assigning to a returned scalar is ill-formed, so this fails only for a public counter field or
// an accessor returning a mutable reference.
static_assert(!CounterWritable<DataChannel>);
static_assert(!WindowWritable<DataChannel>);

// Starting one below kLastSealPacketId, one seal uses the last id. The next is refused as
// exhausted and leaves the counter at the limit, unlike the refusals in SealRefusals, which each
// advance it.
TEST(DataChannel, OutboundPacketIdLimit) {
  auto [client, server] = make_pair(Cipher::Aes128Gcm, Digest::Sha1);
  Buf out(4352);
  DataChannelTestAccess::set_last_packet_id(client, kLastSealPacketId - 1);
  ASSERT_TRUE(seal_data_packet(client, kPayload, out).has_value());
  EXPECT_EQ(client.last_packet_id(), kLastSealPacketId);
  EXPECT_EQ(seal_data_packet(client, kPayload, out).error(), DataError::packet_id_exhausted());
  EXPECT_EQ(client.last_packet_id(), kLastSealPacketId);
}

// For both cipher families, a packet with id kLastSealPacketId opens and becomes the highest
// accepted id.
TEST(DataChannel, InboundPacketIdLimit) {
  for (Cipher cipher : {Cipher::Aes128Gcm, Cipher::Aes128Cbc}) {
    auto [client, server] = make_pair(cipher, Digest::Sha256);
    DataChannelTestAccess::set_last_packet_id(server, kLastSealPacketId - 1);
    EXPECT_EQ(open(client, seal(server, kPayload)), kPayload);
    EXPECT_EQ(client.replay_window().highest(), kLastSealPacketId);
  }
  // The server cannot seal past the limit, so the next id is sealed by hand.
  auto [client, server] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, 3);
  const KeyBlock kb = counting_block();
  const Buf hdr = {0x48, 0, 0, 3};
  // Sealed with the client's inbound key and IV (offsets 128 and 192) under the first refused id.
  const Buf over = reference_gcm(Bytes(kb.bytes.data() + 128, 16), Bytes(kb.bytes.data() + 192, 8), hdr,
                                 kFirstRefusedPacketId, kPayload);
  // The datagram authenticates but is refused as exhausted, and highest staying 0 shows the
  // refused id was not recorded.
  EXPECT_EQ(open(client, over).error(), DataError::packet_id_exhausted());
  EXPECT_EQ(client.replay_window().highest(), 0u);
  Buf bad = over;
  // Byte 6 is the third byte of the packet id, after the 4-byte header. The altered datagram is
  // reported as failing authentication.
  bad[6] ^= 1;
  EXPECT_EQ(open(client, bad).error(), crypto_error(CryptoError::authentication()));
}

// ---------------------------------------------------------------- refusals

TEST(DataChannel, SealRefusals) {
  // CBC with SHA-256 and peer id 1: a 4-byte header and a 32-byte HMAC.
  auto [client, server] = make_pair(Cipher::Aes128Cbc, Digest::Sha256, 1);
  Buf out(4352);
  // Payloads over kMaxDataPayload and empty payloads are both refused as truncated.
  EXPECT_EQ(seal_data_packet(client, Buf(kMaxDataPayload + 1, 0x45), out).error(), DataError::truncated());
  EXPECT_EQ(seal_data_packet(client, Buf{}, out).error(), DataError::truncated());
  // Payload + 10 (P_DATA_V2) + 32 (HMAC) + 32.
  Buf small(100 + 10 + 32 + 32 - 1);
  // The required size is the bound 100 + 10 + 32 + 32 = 174, so a 173-byte buffer is refused.
  // Appending one byte lets the next seal succeed.
  EXPECT_EQ(seal_data_packet(client, Buf(100, 0x45), small).error(),
            crypto_error(CryptoError::buffer_too_small(174, 173)));
  small.push_back(0);
  // This succeeds as id 4: the oversize, empty and short-buffer attempts above took ids 1 to 3.
  EXPECT_TRUE(seal_data_packet(client, Buf(100, 0x45), small).has_value());
  // Every attempt used up an id.
  EXPECT_EQ(client.last_packet_id(), 4u);
  auto [gcm, s] = make_pair(Cipher::Aes256Gcm, Digest::Sha1);
  // AES-256-GCM without a peer id needs 100 + 7 + 16 = 123 bytes, so 122 is refused.
  Buf tight(100 + 7 + 16 - 1);
  EXPECT_EQ(seal_data_packet(gcm, Buf(100, 0x45), tight).error(),
            crypto_error(CryptoError::buffer_too_small(123, 122)));
}

TEST(DataChannel, OpenRefusals) {
  // The GCM channel expects peer id 1; the CBC one has no peer id.
  auto [gcm, gcm_server] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, 1);
  auto [cbc, cbc_server] = make_pair(Cipher::Aes128Cbc, Digest::Sha1, kNoPeerId);
  const auto truncated = DataError::truncated();
  struct Case {
    const char* name;
    DataChannel* ch;
    Buf datagram;
    DataError error;
  };
  // 0x10 and 0x50 carry opcodes 2 and 10, which are not data opcodes and read as truncated. 7
  // bytes of P_DATA_V2 lack a whole packet id, and 11 bytes leave 3 where a 16-byte tag is needed.
  // 37 CBC bytes are header, HMAC and IV with no ciphertext block; one more block gets as far as a
  // failing HMAC. The peer-id case carries 5 where 1 is expected.
  const Case cases[] = {
      {"empty", &gcm, {}, truncated},
      {"opcode 2", &gcm, Buf(40, 0x10), truncated},
      {"opcode 10", &gcm, Buf(40, 0x50), truncated},
      {"P_DATA_V1 of 4 bytes", &gcm, Buf(4, 0x30), truncated},
      {"P_DATA_V2 of 7 bytes", &gcm, {0x48, 0, 0, 1, 0, 0, 0}, truncated},
      {"GCM without a whole tag", &gcm, Buf{0x48, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3}, truncated},
      {"peer id", &gcm, Buf{0x48, 0, 0, 5, 0, 0, 0, 1}, DataError::peer_id_mismatch(1, 5)},
      {"CBC of header, HMAC and IV only", &cbc, Buf(1 + 20 + 16, 0x30), truncated},
      {"CBC with a bad HMAC", &cbc, Buf(1 + 20 + 16 + 16, 0x30), crypto_error(CryptoError::authentication())},
  };
  for (const auto& c : cases) {
    Buf out(4352);
    auto r = open_data_packet(*c.ch, c.datagram, out);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << debug_string(r.error());
  }
  // P_DATA_V1 is not checked against the peer id; an empty GCM ciphertext
  // authenticates and is then too short.
  const KeyBlock kb = counting_block();
  // A V1 header has no peer id to compare, so the V2 channel goes on to authenticate the empty
  // ciphertext (id 1, inbound keys) and only then refuses it.
  EXPECT_EQ(
      open(gcm, reference_gcm(Bytes(kb.bytes.data() + 128, 16), Bytes(kb.bytes.data() + 192, 8), Buf{0x30}, 1, Buf{}))
          .error(),
      truncated);
  // A GCM output buffer shorter than the ciphertext.
  const Buf datagram = seal(gcm_server, kPayload);
  // 27 bytes for a 28-byte plaintext: refused with need 28, have 27.
  Buf small(kPayload.size() - 1);
  EXPECT_EQ(open_data_packet(gcm, datagram, small).error(),
            crypto_error(CryptoError::buffer_too_small(kPayload.size(), kPayload.size() - 1)));
}

// CBC plaintexts that authenticate but are not well formed: they are made
// with the server's HMAC key over a chosen ciphertext.
TEST(DataChannel, CbcMalformedPlaintexts) {
  // Builds CBC datagrams a client accepts. The IV is 0x11 bytes. The ciphertext is made under the
  // inbound key (offset 128) with OpenSSL's padding off, so the chosen last block reaches the
  // channel unchanged. HMAC-SHA1 with the inbound key at offset 192 covers IV and ciphertext. With
  // encrypt false, the bytes go out unencrypted as the ciphertext.
  const KeyBlock kb = counting_block();
  auto make = [&](const Buf& plain_blocks, bool encrypt) {
    Buf iv(16, 0x11), ct = plain_blocks;
    if (encrypt) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int n = 0;
      EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), kb.bytes.data() + 128, iv.data(), nullptr);
      EVP_CIPHER_CTX_set_padding(ctx, 0);
      EVP_EncryptUpdate(ctx, ct.data(), &n, plain_blocks.data(), static_cast<int>(plain_blocks.size()));
      EVP_CIPHER_CTX_free(ctx);
    }
    const Buf body = cat({iv, ct});
    std::uint8_t mac[20];
    unsigned mac_len = 0;
    HMAC(EVP_sha1(), kb.bytes.data() + 192, 20, body.data(), body.size(), mac, &mac_len);
    return cat({Buf{0x30}, Bytes(mac, 20), body});
  };
  // pad_broken's last byte claims 4 bytes of padding, but byte 13, inside that run, is 5. pad_only
  // is a whole block of padding, which leaves nothing. short_id's 13 padding bytes leave 3, one
  // short of a packet id.
  Buf pad_zero(16, 0x00), pad_17(16, 17), pad_broken(16, 4), pad_only(16, 16), short_id(16, 13);
  pad_broken[13] = 5;
  // Packet id 9, one payload byte 0x45, then 11 padding bytes of value 11: 4 + 1 + 11 = 16.
  const Buf ok = [] {
    Buf b = {0, 0, 0, 9, 0x45};
    b.resize(16, 11);
    return b;
  }();
  struct Case {
    const char* name;
    Buf datagram;
    DataResult<Buf> result;
  };
  // Every case passes the HMAC, so each error comes from the plaintext. A 20-byte ciphertext or
  // bad padding is malformed; too little left after padding is truncated.
  const Case cases[] = {
      {"ciphertext not whole blocks", make(Buf(20, 1), false), std::unexpected(crypto_error(CryptoError::malformed()))},
      {"padding byte 0", make(pad_zero, true), std::unexpected(crypto_error(CryptoError::malformed()))},
      {"padding byte 17", make(pad_17, true), std::unexpected(crypto_error(CryptoError::malformed()))},
      {"padding run broken", make(pad_broken, true), std::unexpected(crypto_error(CryptoError::malformed()))},
      {"nothing but padding", make(pad_only, true), std::unexpected(DataError::truncated())},
      {"3 bytes of packet id", make(short_id, true), std::unexpected(DataError::truncated())},
      {"well formed", make(ok, true), Buf{0x45}},
  };
  for (const auto& c : cases) {
    // A fresh channel per case, so nothing recorded in one case affects the next.
    DataChannel ch = new_data_channel(0, Cipher::Aes128Cbc, Digest::Sha1, kb, kNoPeerId, FramingMode::Disabled,
                                      Compression::Disabled, 1500);
    EXPECT_EQ(open(ch, c.datagram), c.result) << c.name;
  }
}

// ---------------------------------------------------------------- MSS

// IPv4 + TCP SYN with the given options, checksums filled in.
Buf tcp_syn(const Buf& options, std::uint8_t flags = 0x02) {
  // A 20-byte IPv4 header and a 20-byte TCP header, followed by the options. The IPv4 checksum
  // bytes (10 and 11) stay zero, and the TCP checksum is filled only by with_checksum.
  Buf p(40 + options.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  // Protocol 6 is TCP.
  p[9] = 6;
  const std::uint8_t addrs[] = {10, 8, 0, 2, 93, 184, 216, 34};
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  p[20] = 0xC0;
  p[21] = 0x01;
  p[22] = 0x01;
  p[23] = 0xBB;
  p[24] = 0x12;
  p[25] = 0x34;
  // The data offset counts 32-bit words in the high nibble: 4 option bytes give 24 / 4 = 6, so
  // 0x60. The option lists here are multiples of 4 bytes, so the division is exact.
  p[32] = static_cast<std::uint8_t>((20 + options.size()) / 4 << 4);
  p[33] = flags;
  p[34] = 0xFA;
  std::copy(options.begin(), options.end(), p.begin() + 40);
  return p;
}

// The TCP checksum over the pseudo-header and segment: 0 when valid, once
// the stored checksum is included.
std::uint16_t tcp_checksum_residue(const Buf& p) {
  std::uint32_t sum = 0;
  auto add = [&](std::size_t at, std::size_t n) {
    // Sums big-endian 16-bit words; an odd final byte is padded with a zero low byte.
    for (std::size_t i = 0; i < n; i += 2) sum += (p[at + i] << 8) | (i + 1 < n ? p[at + i + 1] : 0);
  };
  // The pseudo-header is the two addresses at bytes 12 to 19, then protocol 6 and the TCP length,
  // taken as everything after a fixed 20-byte IP header.
  add(12, 8);
  sum += 6 + static_cast<std::uint32_t>(p.size() - 20);
  add(20, p.size() - 20);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // After carries are folded in, the complement: 0 when the stored checksum matches.
  return static_cast<std::uint16_t>(~sum);
}

Buf with_checksum(Buf p) {
  // Bytes 36 and 37 are the TCP checksum field, 16 bytes into the TCP header. Zeroing them first
  // makes the residue the value to store.
  p[36] = p[37] = 0;
  const std::uint16_t c = tcp_checksum_residue(p);
  p[36] = static_cast<std::uint8_t>(c >> 8);
  p[37] = static_cast<std::uint8_t>(c);
  return p;
}

TEST(ClampTcpMss, LowersALargerMssAndKeepsTheChecksumValid) {
  // MSS 1460 preceded by no-ops, then window scale and SACK permitted.
  for (const Buf& options : {hex("020405b4"), hex("0101020405b4010303070402"), hex("04020101020405b4")}) {
    Buf p = with_checksum(tcp_syn(options));
    ASSERT_EQ(tcp_checksum_residue(p), 0);
    clamp_tcp_mss(p, 1360);
    // The MSS value sits 2 bytes past the option's kind and length. The option comes first, after
    // two no-ops, or after 4 bytes; the third list gives 40 + 4 + 2 = 46.
    const std::size_t at = 40 + (options[0] == 2 ? 0 : options[0] == 1 ? 2 : 4) + 2;
    EXPECT_EQ(p[at] << 8 | p[at + 1], 1360);
    // Clamping updates the TCP checksum along with the MSS.
    EXPECT_EQ(tcp_checksum_residue(p), 0);
    // The IP header is untouched.
    EXPECT_TRUE(std::equal(p.begin(), p.begin() + 20, with_checksum(tcp_syn(options)).begin()));
  }
}

TEST(ClampTcpMss, LeavesOtherPacketsAlone) {
  Buf v6 = with_checksum(tcp_syn(hex("020405b4")));
  // Version 6 in the high nibble.
  v6[0] = 0x65;
  Buf udp = with_checksum(tcp_syn(hex("020405b4")));
  // Protocol 17 is UDP.
  udp[9] = 17;
  Buf long_ihl = with_checksum(tcp_syn(hex("020405b4")));
  // IHL 15 claims a 60-byte IP header.
  long_ihl[0] = 0x4F;
  Buf big_doff = with_checksum(tcp_syn(hex("020405b4")));
  // Data offset 15 claims 60 bytes of TCP header, more than the 44-byte packet holds.
  big_doff[32] = 0xF0;
  // The last case is 19 bytes, shorter than an IPv4 header.
  const Buf cases[] = {
      with_checksum(tcp_syn(hex("020405dc"))),          // 1500 > 1460: lowered below
      with_checksum(tcp_syn(hex("02040514"))),          // 1300: at or below the limit
      with_checksum(tcp_syn(hex("020405b4"), 0x10)),    // ACK without SYN
      with_checksum(tcp_syn(hex("00000000020405b4"))),  // end of list first
      with_checksum(tcp_syn(hex("0300020405b40000"))),  // option length 0
      with_checksum(tcp_syn(hex("0309020405b40000"))),  // option runs past the options
      with_checksum(tcp_syn(hex("020305b4"))),          // MSS of the wrong length
      with_checksum(tcp_syn({})),                       // no options
      v6,
      udp,
      long_ihl,
      big_doff,
      Buf(19, 0x45),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Buf p = cases[i];
    // Only case 0 runs with limit 1460, so its 1500 is lowered; every other case must come back
    // byte for byte.
    clamp_tcp_mss(p, i == 0 ? 1460 : 1360);
    if (i == 0) {
      // 1460 is 0x05b4 at bytes 42 and 43.
      EXPECT_EQ(p[42] << 8 | p[43], 1460);
      EXPECT_EQ(tcp_checksum_residue(p), 0);
      continue;
    }
    EXPECT_EQ(p, cases[i]) << "case " << i;
  }
}

TEST(ClampTcpMss, ClampsOnlyUnfragmentedPacketsAndFirstFragments) {
  // Bytes 6 and 7 of the IPv4 header: the flags (DF 0x4000, MF 0x2000) and
  // the fragment offset in 8-byte units. A later fragment's payload is user
  // data that only happens to look like a SYN with an MSS option.
  struct Case {
    const char* name;
    std::uint16_t fragment;
    bool clamped;
  };
  // A packet is clamped only when the 13-bit fragment offset is 0; the MF bit alone still clamps.
  // Offset 185 is 185 × 8 = 1480 bytes in.
  const Case cases[] = {
      {"unfragmented", 0x0000, true},
      {"unfragmented, don't fragment", 0x4000, true},
      {"first fragment", 0x2000, true},
      {"middle fragment", 0x2000 | 185, false},
      {"last fragment", 185, false},
      {"offset 1", 0x0001, false},
      {"highest offset", 0x1FFF, false},
  };
  for (const auto& c : cases) {
    Buf p = tcp_syn(hex("020405b4"));
    p[6] = static_cast<std::uint8_t>(c.fragment >> 8);
    p[7] = static_cast<std::uint8_t>(c.fragment);
    // Bytes 6 and 7 lie outside the TCP checksum's coverage, so the checksum is the same for every
    // case.
    p = with_checksum(p);
    const Buf before = p;
    clamp_tcp_mss(p, 1360);
    if (c.clamped) {
      EXPECT_EQ(p[42] << 8 | p[43], 1360) << c.name;
      EXPECT_EQ(tcp_checksum_residue(p), 0) << c.name;
    } else {
      EXPECT_EQ(p, before) << c.name;
    }
  }
}

// Under both kinds of cipher and with or without a framing byte (AES-GCM
// seals a packet without one straight from the caller's buffer, which a
// SYN to clamp must not be), the SYN leaves clamped, and so does the
// SYN|ACK of a service behind the tunnel answering one.
TEST(DataChannel, SealClampsOutboundSynsOnly) {
  const KeyBlock kb = counting_block();
  // 0x02 is a bare SYN, 0x12 is SYN|ACK.
  for (std::uint8_t flags : {0x02, 0x12}) {
    const Buf syn = with_checksum(tcp_syn(hex("020405b4"), flags));
    for (Cipher cipher : {Cipher::Aes128Cbc, Cipher::Aes128Gcm}) {
      for (FramingMode mode : {FramingMode::Disabled, FramingMode::CompressSwap, FramingMode::CompressV2}) {
        SCOPED_TRACE(testing::Message() << "flags " << int(flags) << ", " << int(cipher) << " " << int(mode));
        // MTU 1400 gives a limit of 1360, 40 less, which is two 20-byte headers. The server at
        // 1500 leaves the SYN's 1460 alone.
        DataChannel client =
            new_data_channel(0, cipher, Digest::Sha1, kb, kNoPeerId, mode, Compression::Disabled, 1400);
        DataChannel server =
            new_data_channel(0, cipher, Digest::Sha1, mirrored(kb), kNoPeerId, mode, Compression::Disabled, 1500);
        EXPECT_EQ(client.mss_limit, 1360);
        const auto clamped = open(server, seal(client, syn));
        ASSERT_TRUE(clamped.has_value());
        EXPECT_EQ((*clamped)[42] << 8 | (*clamped)[43], 1360);
        EXPECT_EQ(tcp_checksum_residue(*clamped), 0);
        // Opening clamps nothing (the server, at MTU 1500, left 1460 alone).
        EXPECT_EQ(open(client, seal(server, syn)).value_or(Buf{})[43], 0xB4);
      }
    }
  }
  // MTU 39 is below those 40 bytes, and the limit is 0.
  auto [tiny, s] = make_pair(Cipher::Aes128Gcm, Digest::Sha1, kNoPeerId, FramingMode::Disabled, 0, 39);
  EXPECT_EQ(tiny.mss_limit, 0);
}

// ---------------------------------------------------------------- texts

TEST(DataError, TextsAndDebugForms) {
  struct Case {
    DataError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {DataError::packet_id_exhausted(), "data-channel packet id space exhausted; a renegotiation is overdue",
       "PacketIdExhausted"},
      {DataError::truncated(), "packet is too short to be a data packet", "Truncated"},
      {DataError::peer_id_mismatch(1, 5), "peer id mismatch: expected 0x1, got 0x5",
       "PeerIdMismatch { expected: 1, actual: 5 }"},
      {DataError::replay(), "packet is a replay", "Replay"},
      {DataError::compressed(), "the server compressed this packet and no decompressor is available", "Compressed"},
      {DataError::crypto(CryptoError::authentication()), "packet failed authentication", "Crypto(Authentication)"},
      {DataError::crypto(CryptoError::buffer_too_small(10, 4)), "output buffer too small: need 10, have 4",
       "Crypto(BufferTooSmall { need: 10, have: 4 })"},
  };
  for (const auto& c : cases) {
    // The display form shows peer ids in hex ("0x1", "0x5") and the debug form in decimal.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace tarnlink::openvpn
