/*
 * Checks AesCipher in CTR and CBC modes: NIST SP 800-38A vectors encrypt and decrypt in place over
 * one four-block plaintext, with the key reused across messages. CTR's counter is checked carrying
 * across a block boundary and through all 128 bits, with a partial final block. Refusals are
 * checked for bad key lengths, partial CBC blocks, the wrong mode and differing buffer sizes.
 */
#include "crypto/cipher.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

using namespace tarnlink::crypto;
using cryptotest::hex;
using cryptotest::hex_array;

namespace {

using Vec = std::vector<std::uint8_t>;
using Mode = AesCipher::Mode;

// NIST SP 800-38A appendix F: the same four-block plaintext throughout.
const char* const kPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 30c81c46a35ce411e5fbc1191a0a52ef "
    "f69f2445df4f9b17ad2b417be66c3710";

TEST(AesCipher, Sp800_38aVectors) {
  const struct {
    const char* name;
    Mode mode;
    const char *key, *iv, *cipher;
  } cases[] = {
      {"F.5.1 CTR-AES128", Mode::Ctr, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff 5ae4df3edbd5d35e5b4f09020db03eab "
       "1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.5 CTR-AES256", Mode::Ctr, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5 2b0930daa23de94ce87017ba2d84988d "
       "dfc9c58db67aada613c2dd08457941a6"},
      {"F.2.1 CBC-AES128", Mode::Cbc, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 73bed6b8e3c1743b7116e69e22229516 "
       "3ff1caa1681fac09120eca307586e1a7"},
      {"F.2.5 CBC-AES256", Mode::Cbc, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "000102030405060708090a0b0c0d0e0f",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d 39f23369a9d9bacfa530e26304231461 "
       "b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto aes = AesCipher::create(c.mode, hex(c.key));
    ASSERT_TRUE(aes.has_value());
    const auto iv = hex_array<AesBlock>(c.iv);
    const Vec plain = hex(kPlain), cipher = hex(c.cipher);
    for (int round = 0; round < 2; ++round) {  // the key outlives each message
      Vec buf = plain;
      if (c.mode == Mode::Ctr) {
        // CTR is its own inverse, so applying it again with the same IV brings the plaintext back.
        ASSERT_TRUE(aes->ctr_apply(iv, buf, buf));
        EXPECT_EQ(buf, cipher);
        ASSERT_TRUE(aes->ctr_apply(iv, buf, buf));
      } else {
        // CBC encrypts and decrypts in place, with input and output as the same buffer.
        ASSERT_TRUE(aes->cbc_encrypt(iv, buf, buf));
        EXPECT_EQ(buf, cipher);
        ASSERT_TRUE(aes->cbc_decrypt(iv, buf, buf));
      }
      EXPECT_EQ(buf, plain);
    }
  }
}

TEST(AesCipher, CtrPartialBlocksAndTheCounterWrapping) {
  // All buffers below start zeroed, so each output is the raw key stream.
  auto aes = AesCipher::create(Mode::Ctr, Vec(32, 3));
  ASSERT_TRUE(aes.has_value());
  AesBlock ones;
  ones.fill(0xff);
  const AesBlock zero{};
  // 17 bytes from all-ones: the second block's key stream is that of the
  // all-zero counter, the first block of a run that starts there.
  Vec from_ones(17, 0), from_zero(16, 0);
  ASSERT_TRUE(aes->ctr_apply(ones, from_ones, from_ones));
  ASSERT_TRUE(aes->ctr_apply(zero, from_zero, from_zero));
  EXPECT_EQ(from_ones[16], from_zero[0]);
  // A carry runs through all 128 bits, not only the low 32.
  AesBlock low_ones{};
  // The low 32 bits are all ones, so the next counter is 1 in byte 11 with zeros after it, which
  // is exactly carried. The second block of a must then equal the first block of b.
  for (int i = 12; i < 16; ++i) low_ones[i] = 0xff;
  AesBlock carried{};
  carried[11] = 1;
  Vec a(32, 0), b(16, 0);
  ASSERT_TRUE(aes->ctr_apply(low_ones, a, a));
  ASSERT_TRUE(aes->ctr_apply(carried, b, b));
  EXPECT_EQ(Vec(a.begin() + 16, a.end()), b);
}

TEST(AesCipher, RefusesBadKeysAndPartialCbcBlocks) {
  // None of these is 16, 24 or 32 bytes, and the message names the mode.
  for (std::size_t len : {0u, 15u, 20u, 33u}) {
    auto bad = AesCipher::create(Mode::Ctr, Vec(len));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "bad key length for AES-CTR: " + std::to_string(len));
  }
  EXPECT_EQ(AesCipher::create(Mode::Cbc, Vec(20)).error().message(), "bad key length for AES-CBC: 20");
  // A 24-byte key is accepted.
  auto cbc = AesCipher::create(Mode::Cbc, Vec(24, 1));
  ASSERT_TRUE(cbc.has_value());
  // 17 is not a multiple of the 16-byte block.
  Vec odd(17);
  EXPECT_FALSE(cbc->cbc_encrypt({}, odd, odd));
  EXPECT_FALSE(cbc->cbc_decrypt({}, odd, odd));
  EXPECT_FALSE(cbc->ctr_apply({}, odd, odd));  // wrong mode
  Vec in(16), out(32);
  EXPECT_FALSE(cbc->cbc_encrypt({}, in, out));  // sizes differ
}

}  // namespace
