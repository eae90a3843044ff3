/*
 * Checks the keyed Hmac class: set_key takes a digest and a key once, then compute and verify can
 * run any number of times. compute writes a MAC of h.size() bytes and refuses a smaller output.
 * Results are matched against RFC vectors and against OpenSSL's one-shot HMAC() for seven digests
 * over many key and message lengths. A short output and a moved-from key are checked last.
 */
#include "crypto/hmac.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::crypto {
namespace {

// Lowercase hex, two digits per byte, so results compare with the RFC strings and failures print
// readably.
std::string hex_of(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Views the string's bytes without any terminating NUL.
Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// RFC 2202 (SHA-1) and RFC 4231 (SHA-2) test cases 1 and 6: a short key, and
// a key longer than a block, which is hashed first.
TEST(Hmac, PublishedVectors) {
  struct Case {
    HmacDigest digest;
    std::size_t key_len;
    std::uint8_t key_byte;
    std::string_view data;
    std::string_view mac;
  };
  constexpr std::string_view hi = "Hi There";
  constexpr std::string_view big = "Test Using Larger Than Block-Size Key - Hash Key First";
  // Each key is key_len copies of key_byte.
  const Case cases[] = {
      {HmacDigest::Sha1, 20, 0x0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {HmacDigest::Sha224, 20, 0x0b, hi, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
      {HmacDigest::Sha256, 20, 0x0b, hi, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {HmacDigest::Sha384, 20, 0x0b, hi,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {HmacDigest::Sha512, 20, 0x0b, hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
       "0"
       "2e696c203a126854"},
      {HmacDigest::Sha1, 131, 0xaa, big, "90d0dace1c1bdc957339307803160335bde6df2b"},
      {HmacDigest::Sha256, 131, 0xaa, big, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {HmacDigest::Sha384, 131, 0xaa, big,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
  };
  for (const auto& c : cases) {
    Hmac h;
    const std::vector<std::uint8_t> key(c.key_len, c.key_byte);
    h.set_key(c.digest, key);
    // h.size() is the digest length of the keyed digest.
    std::vector<std::uint8_t> out(h.size());
    ASSERT_TRUE(h.compute(bytes_of(c.data), out));
    EXPECT_EQ(hex_of(out), c.mac);
    // Keyed once, any number of messages.
    ASSERT_TRUE(h.compute(bytes_of(c.data), out));
    EXPECT_EQ(hex_of(out), c.mac);
  }
}

// Key lengths around the block size and message lengths around block and
// padding boundaries, against OpenSSL's one-shot HMAC.
TEST(Hmac, AgreesWithOneShotHmac) {
  // Pairs each HmacDigest with the OpenSSL digest computed as the reference.
  const std::pair<HmacDigest, const EVP_MD*> digests[] = {
      {HmacDigest::Md5, EVP_md5()},       {HmacDigest::Blake2s256, EVP_blake2s256()},
      {HmacDigest::Sha1, EVP_sha1()},     {HmacDigest::Sha224, EVP_sha224()},
      {HmacDigest::Sha256, EVP_sha256()}, {HmacDigest::Sha384, EVP_sha384()},
      {HmacDigest::Sha512, EVP_sha512()}};
  std::vector<std::uint8_t> data(300);
  // Deterministic bytes; both keys and messages are prefixes of this buffer.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (const auto& [digest, md] : digests) {
    // Spans the empty key and lengths around 64 and 128, the block sizes of the 64-byte-block
    // digests and of SHA-384/512; longer keys are hashed first.
    for (std::size_t key_len : {0, 1, 63, 64, 65, 127, 128, 129}) {
      Hmac h;
      h.set_key(digest, Bytes(data).first(key_len));
      // 55/56 and 111/112 sit where the SHA-2 length padding spills into another block.
      for (std::size_t n : {0, 1, 55, 56, 64, 111, 112, 128, 300}) {
        // 64 bytes holds the largest digest, SHA-512.
        std::uint8_t want[64];
        unsigned want_len = 0;
        HMAC(md, data.data(), static_cast<int>(key_len), data.data(), n, want, &want_len);
        std::vector<std::uint8_t> got(h.size());
        ASSERT_TRUE(h.compute(Bytes(data).first(n), got));
        ASSERT_EQ(hex_of(got), hex_of(Bytes(want, want_len))) << "key " << key_len << " data " << n;
        // verify accepts the genuine MAC, refuses one with a flipped bit, and refuses one a byte
        // too short.
        EXPECT_TRUE(h.verify(Bytes(data).first(n), got));
        got.back() ^= 1;
        EXPECT_FALSE(h.verify(Bytes(data).first(n), got));
        EXPECT_FALSE(h.verify(Bytes(data).first(n), Bytes(want, want_len - 1)));
      }
    }
  }
}

TEST(Hmac, ShortOutputAndMove) {
  Hmac h;
  h.set_key(HmacDigest::Sha256, bytes_of("key"));
  // 31 bytes is one short of SHA-256's 32, so compute fails and leaves the buffer untouched.
  std::vector<std::uint8_t> out(31, 0xEE);
  EXPECT_FALSE(h.compute(bytes_of("msg"), out));
  EXPECT_EQ(out, std::vector<std::uint8_t>(31, 0xEE));
  out.resize(32);
  ASSERT_TRUE(h.compute(bytes_of("msg"), out));
  // The moved-to object keeps the key and gives the same MAC.
  Hmac moved = std::move(h);
  std::vector<std::uint8_t> again(32);
  ASSERT_TRUE(moved.compute(bytes_of("msg"), again));
  EXPECT_EQ(again, out);
}

}  // namespace
}  // namespace tarnlink::crypto
