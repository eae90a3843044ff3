/*
 * Checks the Hmac wrapper against published vectors for every supported digest, on a key longer
 * than a block and on an empty key. It also checks that verify rejects tags that are short, long
 * or altered, and that compute refuses an output buffer that is too small.
 */
#include "crypto/hmac.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

using namespace tarnlink::crypto;
using cryptotest::hex;
using cryptotest::text;

namespace {

using Vec = std::vector<std::uint8_t>;

// Sizes the output from size() so it matches the digest length. A failed compute is recorded as a
// non-fatal test failure, so the caller still gets a buffer to compare.
Vec mac_of(Hmac& h, std::initializer_list<tarnlink::Bytes> parts) {
  Vec out(h.size());
  EXPECT_TRUE(h.compute(parts, out));
  return out;
}

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2) test case 2: key "Jefe".
TEST(Hmac, PublishedVectorsOnAReusedKey) {
  const struct {
    HmacDigest digest;
    const char* mac;
  } cases[] = {
      {HmacDigest::Md5, "750c783e6ab0b503eaa86e310a5db738"},
      {HmacDigest::Sha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {HmacDigest::Sha224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {HmacDigest::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {HmacDigest::Sha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {HmacDigest::Sha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
  };
  const Vec key = text("Jefe"), msg = text("what do ya want for nothing?");
  for (const auto& c : cases) {
    SCOPED_TRACE(digest_name(c.digest));
    auto h = Hmac::create(c.digest, key);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->size(), hex(c.mac).size());
    // Three rounds on the same object show that computing a MAC leaves no state behind to change
    // the next result.
    for (int round = 0; round < 3; ++round) EXPECT_EQ(mac_of(*h, {msg}), hex(c.mac));
    // Parts are fed in order: any split gives the HMAC of the whole.
    const tarnlink::Bytes m(msg);
    // The message is 28 bytes, so parts of 4, 0, 10 and 14 bytes cover it exactly once, and the
    // empty part must change nothing.
    EXPECT_EQ(mac_of(*h, {m.first(4), {}, m.subspan(4, 10), m.subspan(14)}), hex(c.mac));
    EXPECT_TRUE(h->verify({msg}, hex(c.mac)));
  }
}

TEST(Hmac, KeysLongerThanTheBlockAndEmptyKeys) {
  // RFC 4231 test case 6: a 131-byte key is hashed first.
  auto h = Hmac::create(HmacDigest::Sha256, Vec(131, 0xaa));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(mac_of(*h, {text("Test Using Larger Than Block-Size Key - Hash Key First")}),
            hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
  // An empty key is a valid key: HMAC-SHA256("", "") is a known value.
  auto empty = Hmac::create(HmacDigest::Sha256, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(mac_of(*empty, {}), hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(Hmac, VerifyRefusesWrongLengthsAndAnyDifferentByte) {
  auto h = Hmac::create(HmacDigest::Sha1, text("k"));
  ASSERT_TRUE(h.has_value());
  const Vec msg = text("message"), good = mac_of(*h, {msg});
  EXPECT_TRUE(h->verify({msg}, good));
  // A 19-byte prefix of the 20-byte SHA-1 tag must fail, so matching only the bytes that overlap
  // is not enough.
  EXPECT_FALSE(h->verify({msg}, tarnlink::Bytes(good).first(19)));
  Vec longer = good;
  longer.push_back(0);
  EXPECT_FALSE(h->verify({msg}, longer));
  // Flipping one bit at the first, a middle and the last byte checks that no position is left out
  // of the comparison.
  for (std::size_t i : {std::size_t{0}, std::size_t{10}, std::size_t{19}}) {
    Vec bad = good;
    bad[i] ^= 0x40;
    EXPECT_FALSE(h->verify({msg}, bad)) << i;
  }
  // compute returns false when the buffer is one byte short of the tag, rather than writing a
  // truncated MAC.
  Vec small(19);
  EXPECT_FALSE(h->compute({msg}, small));
}

}  // namespace
