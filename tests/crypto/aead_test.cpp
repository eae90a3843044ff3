/*
 * Checks Aead, keyed once through Aead::create for ChaCha20-Poly1305 or AES-GCM, against published
 * vectors. It covers seal/open with the tag appended and both detached-tag forms, tampering, zero
 * padding, in-place use, size limits and moves. It also checks the standalone XChaCha20-Poly1305
 * functions. Every vector field is a hex string decoded by cryptotest::hex, and the expected
 * sealed output is the ciphertext followed by the tag.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "hex.hpp"

using namespace tarnlink::crypto;
using cryptotest::hex;
using cryptotest::hex_array;
using cryptotest::text;

namespace {

using Vec = std::vector<std::uint8_t>;

// name labels failures through SCOPED_TRACE; every other text field is hex.
struct Vector {
  const char* name;
  AeadAlgorithm alg;
  const char *key, *nonce, *ad, *plain, *cipher, *tag;
};

// RFC 8439 section 2.8.2, and the GCM specification's test cases 2, 4, 10,
// 14 and 16 (AES-128, -192 and -256).
const char* const kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
    "aa0de657ba637b39";
const Vector kVectors[] = {
    {"rfc8439", AeadAlgorithm::ChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
     "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
     "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c6420"
     "6f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c"
     "642062652069742e",
     "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
     "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
     "d26586cec64b6116",
     "1ae10b594f09e26a7e902ecbd0600691"},
    {"gcm2", AeadAlgorithm::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm4", AeadAlgorithm::Aes128Gcm, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
     "0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"gcm10", AeadAlgorithm::Aes192Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2f"
     "e324d9ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"gcm14", AeadAlgorithm::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"gcm16", AeadAlgorithm::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", kGcmPlain,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
     "ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// Concatenates ciphertext and tag into the layout seal produces.
Vec cat(const Vec& a, const Vec& b) {
  Vec out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(Aead, PublishedVectorsSealAndOpenThroughOneKeyedContext) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto aead = Aead::create(v.alg, hex(v.key));
    ASSERT_TRUE(aead.has_value());
    const auto nonce = hex_array<AeadNonce>(v.nonce);
    const Vec ad = hex(v.ad), plain = hex(v.plain), sealed = cat(hex(v.cipher), hex(v.tag));
    // Several rounds in both directions: the key must survive each
    // message's re-initialisation with its nonce.
    for (int round = 0; round < 3; ++round) {
      // The output is the plaintext size plus the tag.
      Vec out(plain.size() + kAeadTagSize);
      ASSERT_TRUE(aead->seal(nonce, ad, plain, out));
      EXPECT_EQ(out, sealed);
      Vec back(plain.size());
      ASSERT_TRUE(aead->open(nonce, ad, sealed, back));
      EXPECT_EQ(back, plain);
    }
    // Detached tag, in place.
    Vec buf = plain;
    AeadTag tag;
    ASSERT_TRUE(aead->seal_detached(nonce, ad, buf, tag));
    EXPECT_EQ(cat(buf, Vec(tag.begin(), tag.end())), sealed);
    ASSERT_TRUE(aead->open_detached(nonce, ad, buf, tag));
    EXPECT_EQ(buf, plain);
    // Detached tag, from the plaintext into another buffer and back.
    Vec out(plain.size()), back(plain.size());
    // Clearing the tag makes the second detached seal write the whole tag itself.
    tag = {};
    ASSERT_TRUE(aead->seal_detached(nonce, ad, plain, out, tag));
    EXPECT_EQ(cat(out, Vec(tag.begin(), tag.end())), sealed);
    ASSERT_TRUE(aead->open_detached(nonce, ad, out, back, tag));
    EXPECT_EQ(back, plain);
  }
}

TEST(Aead, OpenRefusesAnyChangeAndStaysUsable) {
  // Both chosen vectors have non-empty associated data, which bad_ad[0] below needs.
  for (const Vector& v : {kVectors[0], kVectors[2]}) {
    SCOPED_TRACE(v.name);
    auto aead = Aead::create(v.alg, hex(v.key));
    ASSERT_TRUE(aead.has_value());
    const auto nonce = hex_array<AeadNonce>(v.nonce);
    const Vec ad = hex(v.ad), sealed = cat(hex(v.cipher), hex(v.tag));
    // back starts zeroed and must stay zeroed after every refused open.
    Vec back(sealed.size() - kAeadTagSize);
    // Flips the first byte, a middle byte and the last byte, which lies in the tag.
    for (std::size_t pos : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
      Vec bad = sealed;
      bad[pos] ^= 0x01;
      EXPECT_FALSE(aead->open(nonce, ad, bad, back)) << "byte " << pos;
      EXPECT_EQ(back, Vec(back.size(), 0)) << "a refused message leaves no plaintext";
    }
    Vec bad_ad = ad;
    bad_ad[0] ^= 1;
    EXPECT_FALSE(aead->open(nonce, bad_ad, sealed, back));
    auto bad_nonce = nonce;
    // Changes the last byte of the nonce.
    bad_nonce[11] ^= 1;
    EXPECT_FALSE(aead->open(bad_nonce, ad, sealed, back));
    // After all the refusals, the same context still opens the genuine message.
    EXPECT_TRUE(aead->open(nonce, ad, sealed, back));
  }
}

TEST(Aead, InPlaceZeroPaddingAndCounterNonce) {
  const Vec key(32, 7);
  auto a = Aead::create(AeadAlgorithm::ChaCha20Poly1305, key);
  ASSERT_TRUE(a.has_value());
  // As the expected value shows, counter_nonce puts four zero bytes and then the counter in
  // little-endian order: 0x0102030405060708 becomes 00000000 0807060504030201.
  EXPECT_EQ(counter_nonce(0x0102030405060708ULL), hex_array<AeadNonce>("000000000807060504030201"));

  // Sealing 5 bytes with 11 of zero padding equals sealing the padded 16.
  const Vec msg = hex("0102030405");
  Vec padded = msg;
  padded.resize(16, 0);
  Vec implicit(32), explicit_pad(32);
  // The trailing 11 asks for zero padding: 5 + 11 + 16 tag bytes fill the 32-byte output.
  ASSERT_TRUE(a->seal(counter_nonce(7), {}, msg, implicit, 11));
  ASSERT_TRUE(a->seal(counter_nonce(7), {}, padded, explicit_pad));
  EXPECT_EQ(implicit, explicit_pad);

  // In place: plaintext at the start of the output buffer, and back.
  Vec buf = padded;
  buf.resize(32);
  // The input is the first 16 bytes of the output buffer itself.
  ASSERT_TRUE(a->seal(counter_nonce(7), {}, tarnlink::Bytes(buf).first(16), buf));
  EXPECT_EQ(buf, explicit_pad);
  // open writes the plaintext back over the first 16 bytes of the same buffer.
  ASSERT_TRUE(a->open(counter_nonce(7), {}, buf, tarnlink::MutBytes(buf).first(16)));
  EXPECT_EQ(Vec(buf.begin(), buf.begin() + 16), padded);

  // Empty message (a keepalive) carries only a tag.
  Vec tag_only(16);
  // An empty message seals to the 16-byte tag alone, and the tag does not open under any other
  // nonce.
  ASSERT_TRUE(a->seal(counter_nonce(1), {}, {}, tag_only));
  EXPECT_TRUE(a->open(counter_nonce(1), {}, tag_only, {}));
  EXPECT_FALSE(a->open(counter_nonce(2), {}, tag_only, {}));
}

TEST(Aead, RefusesBadKeysAndSizes) {
  // 20 bytes is not an AES-128 key length, and the error message names both the cipher and the
  // length. ChaCha20-Poly1305 refuses 16 bytes.
  auto bad = Aead::create(AeadAlgorithm::Aes128Gcm, Vec(20));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad key length for AES-128-GCM: 20");
  EXPECT_FALSE(Aead::create(AeadAlgorithm::ChaCha20Poly1305, Vec(16)).has_value());

  // A default-constructed Aead has no key, so seal fails even with an output of the right size, 3
  // + 16.
  Aead unkeyed;
  Vec out(16 + 3);
  EXPECT_FALSE(unkeyed.seal({}, {}, Vec(3), out));

  auto a = Aead::create(AeadAlgorithm::Aes256Gcm, Vec(32, 1));
  ASSERT_TRUE(a.has_value());
  // One byte short of 3 + 16.
  Vec small(3 + 15);
  EXPECT_FALSE(a->seal({}, {}, Vec(3), small));
  EXPECT_FALSE(a->open({}, {}, Vec(15), {}));  // shorter than a tag
  Vec big(3 + 17 + 16);
  // The output has room for 17 padding bytes, so only the padding limit refuses it.
  EXPECT_FALSE(a->seal({}, {}, Vec(3), big, 17));  // at most 16 bytes of padding
  AeadTag tag;
  Vec apart(4);
  // The detached output must match the input size: 4 against 3.
  EXPECT_FALSE(a->seal_detached({}, {}, Vec(3), apart, tag));  // output of another size

  // A moved-from AEAD is unkeyed; the moved-to one works.
  Aead moved = std::move(*a);
  Vec sealed(3 + 16);
  EXPECT_FALSE(a->seal({}, {}, Vec(3), sealed));
  EXPECT_TRUE(moved.seal({}, {}, Vec(3), sealed));
}

// Uses a nonce with only its last byte set. Flipping one ciphertext bit, using a 31-byte key or
// giving input shorter than a tag each makes open fail.
TEST(XChaCha20Poly1305, SealsOpensAndRefusesTampering) {
  const Vec key(32, 9);
  std::array<std::uint8_t, kXNonceSize> nonce{};
  nonce[23] = 5;
  const Vec ad = text("mac1"), plain = text("sixteen byte cke");
  Vec sealed(plain.size() + 16), back(plain.size());
  ASSERT_TRUE(xchacha20poly1305_seal(key, nonce, ad, plain, sealed));
  ASSERT_TRUE(xchacha20poly1305_open(key, nonce, ad, sealed, back));
  EXPECT_EQ(back, plain);
  sealed[3] ^= 0x80;
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, ad, sealed, back));
  EXPECT_FALSE(xchacha20poly1305_open(Vec(31), nonce, ad, sealed, back));
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, ad, Vec(15), {}));
}

}  // namespace
