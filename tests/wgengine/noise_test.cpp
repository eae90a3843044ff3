/*
 * Tests the Noise primitives against fixed vectors: x25519 scalar multiplication and key
 * agreement, refusal of two peer points, BLAKE2s over split input, keyed 16-byte MACs,
 * HMAC-BLAKE2s with short and long keys, and kdf. str and vec convert between text, byte views and
 * vectors so results compare with hex().
 */
#include "wgengine/noise.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "test_util.hpp"

using namespace tarnlink::wg;
using tarnlink::Bytes;
using wgtest::hex;
using wgtest::hex_array;

namespace {

// Views the characters of s as bytes without copying; the view lives only as long as s.
Bytes str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::vector<std::uint8_t> vec(Bytes b) { return {b.begin(), b.end()}; }

TEST(X25519, Rfc7748ScalarMultiplication) {
  const auto scalar = hex_array<Key>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = hex_array<Key>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  Key out;
  // x25519 returns false on failure and writes the shared value into out.
  ASSERT_TRUE(x25519(scalar, u, out));
  EXPECT_EQ(vec(out), hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));
}

TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = hex_array<Key>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex_array<Key>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key alice_pub, bob_pub, s1, s2;
  ASSERT_TRUE(x25519_public(alice, alice_pub));
  ASSERT_TRUE(x25519_public(bob, bob_pub));
  EXPECT_EQ(vec(alice_pub), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(vec(bob_pub), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(x25519(alice, bob_pub, s1));
  ASSERT_TRUE(x25519(bob, alice_pub, s2));
  EXPECT_EQ(vec(s1), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(s1, s2);
}

// x25519 must report failure for both of these peer points instead of producing a result.
TEST(X25519, LowOrderPointIsRejected) {
  const Key priv = x25519_generate();
  Key zero{}, one{}, out;
  one[0] = 1;
  EXPECT_FALSE(x25519(priv, zero, out));
  EXPECT_FALSE(x25519(priv, one, out));
}

TEST(Blake2s, Rfc7693Abc) {
  // blake2s takes a list of byte spans and hashes them as one input, so empty parts add nothing.
  const Hash h = blake2s({str("abc")});
  EXPECT_EQ(vec(h), hex("508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"));
  // Split input hashes the same as the concatenation.
  EXPECT_EQ(blake2s({str("a"), str(""), str("bc")}), h);
}

// Reference values below come from Python's hashlib/hmac, an independent
// BLAKE2s implementation.
TEST(Blake2s, KeyedSixteenByteMac) {
  const std::string_view fox = "The quick brown fox jumps over the lazy dog";
  std::vector<std::uint8_t> key32(32), key16(16);
  for (int i = 0; i < 32; ++i) key32[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 16; ++i) key16[i] = static_cast<std::uint8_t>(i);
  // blake2s_mac accepts both 32- and 16-byte keys and gives a 16-byte tag.
  EXPECT_EQ(vec(blake2s_mac(key32, str(fox))), hex("4e2219ec6d234a478e4ace91429bbce4"));
  EXPECT_EQ(vec(blake2s_mac(key16, str(fox))), hex("a745047ad25246370219b942e684dd6a"));
}

TEST(Blake2s, HmacAndKdf) {
  const std::string_view fox = "The quick brown fox jumps over the lazy dog";
  Hash key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(vec(hmac_blake2s(key, str(fox))), hex("f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d"));
  std::vector<std::uint8_t> long_key(100);
  for (int i = 0; i < 100; ++i) long_key[i] = static_cast<std::uint8_t>(i);
  // This case takes the HMAC path where a key longer than the hash block is hashed before use.
  EXPECT_EQ(vec(hmac_blake2s(long_key, str(fox))),
            hex("62bc55ee982e83e9f80ff756c037bac835c4201c91817685b52396da1482a6e4"));

  Hash out[3];
  // kdf fills as many outputs as the array it is given holds.
  kdf(key, str(fox), out);
  EXPECT_EQ(vec(out[0]), hex("c471865b3d2b771612913b81650c7c69ca16c5ac72ae83aaf2e47dc5337e67fc"));
  EXPECT_EQ(vec(out[1]), hex("2411eee3c28d42aa1059e1d4a1d9622de9d3af8ecc67a0a2f7775a4af463a1df"));
  EXPECT_EQ(vec(out[2]), hex("c909be26cedc47c1b8e0dad92bfb74fde4fc061980c7d398142c5e0a3c48f4e1"));
  Hash two[2];
  kdf(key, str(fox), two);  // KDF2 is a prefix of KDF3
  EXPECT_EQ(two[0], out[0]);
  EXPECT_EQ(two[1], out[1]);
}

}  // namespace
