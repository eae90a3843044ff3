/*
 * Checks the crypto layer against fixed reference outputs. The TLS 1.0 PRF and the key block are
 * compared with OpenSSL's TLS1-PRF KDF, HMAC with every profile digest against published vectors,
 * and AES-GCM, AES-CTR and AES-CBC against published cases; the texts and debug forms of
 * CryptoError are checked too. Local helpers build byte vectors from hex, text and counting runs,
 * and concatenate separate parts into one seed, so the reference KDF sees whole the input the code
 * under test takes in pieces. Tests share no state: each builds its own keys and ciphers.
 */
#include "openvpn/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/cipher.hpp"
#include "crypto/hmac.hpp"

using namespace tarnlink::openvpn;
using tarnlink::Bytes;
using tarnlink::crypto::Aead;
using tarnlink::crypto::AeadAlgorithm;
using tarnlink::crypto::AeadNonce;
using tarnlink::crypto::AeadTag;
using tarnlink::crypto::AesBlock;
using tarnlink::crypto::AesCipher;
using tarnlink::crypto::Hmac;

namespace {

using Vec = std::vector<std::uint8_t>;

// Reads two hex digits per byte. A space at the start of a pair steps the index back by one, so
// after the loop's += 2 the next pair starts just past the space: "ab cd" gives ab, cd. A trailing
// lone digit is dropped because a pair needs i + 1 < size.
Vec hex(std::string_view s) {
  Vec out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The string's bytes as they stand, with no terminator.
Vec text(std::string_view s) { return {s.begin(), s.end()}; }

// n bytes rising from `from`, wrapping through the cast: counting(3, 0xfe) gives fe ff 00.
Vec counting(std::size_t n, std::uint8_t from) {
  Vec v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
  return v;
}

// Copies a secret buffer into a plain vector so that gtest can compare and print it.
Vec vec(const tarnlink::crypto::SecretBuffer& b) { return {b.data(), b.data() + b.size()}; }

std::string debug(const CryptoError& e) {
  std::string s;
  append_debug(s, e);
  return s;
}

// OpenSSL's own TLS 1.0 PRF (MD5 and SHA-1 combined), seed given whole.
Vec openssl_prf(Bytes secret, Bytes seed, std::size_t length) {
  // "MD5-SHA1" selects the TLS 1.0 form of the PRF, which splits the secret between an MD5 half
  // and a SHA-1 half.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "MD5-SHA1";
  // With an empty secret the parameter still gets a non-null pointer; its length stays 0.
  static std::uint8_t none = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SECRET, secret.empty() ? &none : const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Vec out(length);
  // A failed fetch, context or derive yields an empty vector, so the comparison that uses it fails
  // instead of crashing.
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok ? out : Vec{};
}

Vec concat(std::initializer_list<Bytes> parts) {
  Vec out;
  for (Bytes p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Session ids appended to the PRF seed, client first, in the tests below.
const SessionId kClientId{1, 2, 3, 4, 5, 6, 7, 8};
const SessionId kServerId{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

TEST(Tls1Prf, MatchesOpenSslsKdfForOddEvenAndEmptySecrets) {
  const std::string_view label = "OpenVPN key expansion";
  const Vec a = counting(32, 0xa0), b = counting(32, 0xc0);
  // Odd and even lengths matter because the TLS 1.0 PRF halves the secret, and an odd length makes
  // the halves share the middle byte: 47 gives two 24-byte halves. A length of 0 leaves both
  // halves empty.
  for (std::size_t secret_len : {0u, 1u, 47u, 48u}) {
    SCOPED_TRACE(secret_len);
    const Vec secret = counting(secret_len, 0x30);
    // Without ids the seed is label, then A, then B.
    const Vec plain = vec(tls1_prf(label, secret, a, b, std::nullopt, std::nullopt, 100));
    EXPECT_EQ(plain, openssl_prf(secret, concat({text(label), a, b}), 100));
    // The ids follow seed B directly, client first.
    const Vec with_ids = vec(tls1_prf(label, secret, a, b, kClientId, kServerId, 100));
    EXPECT_EQ(with_ids, openssl_prf(secret, concat({text(label), a, b, kClientId, kServerId}), 100));
    // Adding the ids must change the output; otherwise the id arguments would have no effect.
    EXPECT_NE(with_ids, plain);
  }
  // Any length, not only whole HMAC blocks; a shorter output is a prefix.
  const Vec secret = counting(48, 1);
  // 256 bytes is not a multiple of either hash size, so the last block is cut short.
  const Vec long_out = vec(tls1_prf(label, secret, a, b, std::nullopt, std::nullopt, 256));
  EXPECT_EQ(vec(tls1_prf(label, secret, a, b, std::nullopt, std::nullopt, 37)),
            Vec(long_out.begin(), long_out.begin() + 37));
  // A zero length gives an empty buffer, not an error.
  EXPECT_TRUE(vec(tls1_prf(label, secret, a, b, std::nullopt, std::nullopt, 0)).empty());
}

// Computed once with `openssl kdf ... TLS1-PRF` (MD5-SHA1): the master
// secret, then the expansion with both session ids.
TEST(KeyBlock, FixedVectorFromOpenSslsKdf) {
  // A 48-byte pre-master secret and four 32-byte randoms, all distinct counting runs, so a swapped
  // argument changes the result.
  const Vec pre_master = counting(48, 0), cr1 = counting(32, 0x40), sr1 = counting(32, 0x80), cr2 = counting(32, 0xa0),
            sr2 = counting(32, 0xc0);
  // The fixed-extent spans make the sizes part of the call's type; the randoms are passed in the
  // order cr1, cr2, sr1, sr2.
  const KeyBlock block = derive_key_block(
      std::span<const std::uint8_t, 48>(pre_master.data(), 48), std::span<const std::uint8_t, 32>(cr1.data(), 32),
      std::span<const std::uint8_t, 32>(cr2.data(), 32), std::span<const std::uint8_t, 32>(sr1.data(), 32),
      std::span<const std::uint8_t, 32>(sr2.data(), 32), kClientId, kServerId);
  // The whole block is compared: five rows of 48 bytes plus 16 more, 256 bytes.
  EXPECT_EQ(Vec(block.bytes.begin(), block.bytes.end()),
            hex("f57229aaea95459dd630a953b8da9da0caf5fd65b18203a69c438dad4088b73880f41f9809f61498ee00a0d670dfffad"
                "00461b4103a5574dad93529d2ff3bfd3660df0cfae6858e95653bfd23a4325d8d7db352cb1326607af2e3b676c88bfbe"
                "7a8dadb67d2189895cd4b27bf6c429c17c21724bd2a56ab82bcbf8b36bfda46311c62ec7076649e3715a63638c8dc994"
                "9b85b4521b62db9ae5d1fc1ad5da03fd59764a337e5abd6d0be12c4c410293e1c91a420e6f9d60cf94a2dbe7ff83d57c"
                "254c58c38a5255032d8215e011131781e2bfcb360ae8a4862034546f12a0d06602773097b503604f01c42c3d63ec1618"
                "4dbb178cd122d089dd1c56427de52d24"));
}

// An HMAC keyed with a profile digest, as the control and data channels
// key theirs.
Hmac hmac(Digest digest, Bytes key) {
  // A failed create is recorded as a test failure, and a default Hmac is returned so that the test
  // can go on.
  auto h = Hmac::create(hmac_digest(digest), key);
  EXPECT_TRUE(h.has_value());
  return h ? std::move(*h) : Hmac{};
}

// The output is sized by the HMAC itself, and the parts are handed over as one span of Bytes.
Vec mac_of(const Hmac& h, std::initializer_list<Bytes> parts) {
  Vec out(h.size());
  EXPECT_TRUE(h.compute(std::span<const Bytes>(parts.begin(), parts.size()), out));
  return out;
}

// Copies the first 16 bytes of v, the AES block size; v must hold at least that many.
AesBlock block(const Vec& v) {
  AesBlock b{};
  std::copy_n(v.begin(), b.size(), b.begin());
  return b;
}

// RFC 2202 / RFC 4231 test case 2 (key "Jefe").
TEST(Hmac, PublishedVectorsAndPartsFedInOrderForEveryDigest) {
  const struct {
    Digest digest;
    const char* mac;
  } cases[] = {
      {Digest::Sha1, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Digest::Sha224, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {Digest::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Digest::Sha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {Digest::Sha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
       "6b4b636e070a38bce737"},
  };
  const Vec key = text("Jefe"), msg = text("what do ya want for nothing?");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.digest));
    // The expected MAC has the digest's full length, e.g. 20 bytes for SHA-1, so no truncation is
    // tested here.
    EXPECT_EQ(digest_size(c.digest), hex(c.mac).size());
    const Hmac h = hmac(c.digest, key);
    EXPECT_EQ(mac_of(h, {msg}), hex(c.mac));
    const Bytes m(msg);
    // Splitting the message as 3 bytes, an empty part and the rest gives the same MAC, so an empty
    // part adds nothing and parts are joined in order.
    EXPECT_EQ(mac_of(h, {m.first(3), {}, m.subspan(3)}), hex(c.mac));
    EXPECT_TRUE(h.verify(msg, hex(c.mac)));

    const Vec ab{0x61, 0x62}, c3{0x63}, abc{0x61, 0x62, 0x63};
    // Parts a b and c equal the single part abc.
    EXPECT_EQ(mac_of(h, {ab, c3}), mac_of(h, {abc}));
  }
  // A key longer than the block is hashed first (RFC 4231 test case 6).
  EXPECT_EQ(mac_of(hmac(Digest::Sha256, Vec(131, 0xaa)), {text("Test Using Larger Than Block-Size Key - Hash Key First")}),
            hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

TEST(Hmac, VerifyIsFalseForAWrongLengthOrAnyChangedByte) {
  const Vec key = text("k"), msg = text("m");
  const Hmac sha256 = hmac(Digest::Sha256, key);
  const Vec good = mac_of(sha256, {msg});
  EXPECT_TRUE(sha256.verify(msg, good));
  // A MAC cut to 31 bytes or emptied must fail, not be compared over its prefix.
  EXPECT_FALSE(sha256.verify(msg, Bytes(good).first(31)));
  EXPECT_FALSE(sha256.verify(msg, Bytes{}));
  // A 32-byte SHA-256 MAC handed to a SHA-1 verifier fails on length alone.
  EXPECT_FALSE(hmac(Digest::Sha1, key).verify(msg, good));  // SHA-1 wants 20 bytes
  // Flipping a bit in the first, a middle or the last byte each fails.
  for (std::size_t i : {0u, 16u, 31u}) {
    Vec bad = good;
    bad[i] ^= 1;
    EXPECT_FALSE(sha256.verify(msg, bad)) << i;
  }
}

// The GCM specification's test cases 4 (AES-128) and 16 (AES-256).
TEST(AesGcm, PublishedVectorsInPlaceWithTheTagApart) {
  // 60 bytes, not a whole number of 16-byte blocks, so the final partial block is covered.
  const Vec plain =
      hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
          "aa0de657ba637b39");
  const Vec nonce = hex("cafebabefacedbaddecaf888"), ad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const struct {
    AeadAlgorithm alg;
    const char *key, *cipher, *tag;
  } cases[] = {
      {AeadAlgorithm::Aes128Gcm, "feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a"
       "0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {AeadAlgorithm::Aes256Gcm, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
       "ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  // The 12-byte published IV copied into the nonce type.
  AeadNonce n;
  std::copy_n(nonce.begin(), n.size(), n.begin());
  for (const auto& c : cases) {
    auto aead = Aead::create(c.alg, hex(c.key));
    ASSERT_TRUE(aead.has_value());
    Vec buf = plain;
    AeadTag tag;
    // Encrypts in place and writes the tag to its own array.
    ASSERT_TRUE(aead->seal_detached(n, ad, buf, tag));
    EXPECT_EQ(buf, hex(c.cipher));
    EXPECT_EQ(Vec(tag.begin(), tag.end()), hex(c.tag));
    ASSERT_TRUE(aead->open_detached(n, ad, buf, tag));
    EXPECT_EQ(buf, plain);

    // A fresh copy of the ciphertext is needed because buf now holds plaintext again; a tag with
    // its last bit flipped must then be refused.
    Vec sealed = hex(c.cipher);
    auto bad_tag = tag;
    bad_tag[15] ^= 1;
    EXPECT_FALSE(aead->open_detached(n, ad, sealed, bad_tag));
  }
  // A 20-byte key fits neither AES size and is rejected at creation, with the length in the
  // message.
  const auto short_key = Aead::create(AeadAlgorithm::Aes128Gcm, Vec(20));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "bad key length for AES-128-GCM: 20");
  EXPECT_FALSE(Aead::create(AeadAlgorithm::Aes256Gcm, Vec(33)).has_value());
}

TEST(AesCtr, PublishedVectorPartialBlocksAndTheWrap) {
  // NIST SP 800-38A F.5.1, the first two blocks.
  auto aes = AesCipher::create(AesCipher::Mode::Ctr, hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(aes.has_value());
  const AesBlock counter = block(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  Vec buf = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  // In place, with input and output the same buffer; 32 bytes use two counter blocks.
  ASSERT_TRUE(aes->ctr_apply(counter, buf, buf));
  EXPECT_EQ(buf, hex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"));

  // 17 bytes use two counter blocks, the second being the first plus one:
  // the all-ones block wraps to all zeros.
  auto k32 = AesCipher::create(AesCipher::Mode::Ctr, Vec(32, 7));
  ASSERT_TRUE(k32.has_value());
  // All-ones counter: the second block's counter is that plus one, which wraps to all zeros.
  AesBlock ones;
  ones.fill(0xff);
  const AesBlock zeros{};
  Vec across(17, 0), from_zero(1, 0);
  // With zero plaintext the output is the keystream itself, so byte 16 must equal the first
  // keystream byte from the zero counter.
  ASSERT_TRUE(k32->ctr_apply(ones, across, across));
  ASSERT_TRUE(k32->ctr_apply(zeros, from_zero, from_zero));
  EXPECT_EQ(across[16], from_zero[0]);

  // 31 bytes is no valid AES key length.
  const auto bad = AesCipher::create(AesCipher::Mode::Ctr, Vec(31));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad key length for AES-CTR: 31");
}

// The padding the data channel adds and checks around CBC is pinned by its
// own tests (DataChannel.CbcSealLayout, DataChannel.CbcMalformedPlaintexts).
TEST(AesCbc, PublishedVectorInPlaceAndTheKeyLength) {
  // NIST SP 800-38A F.2.1.
  const Vec key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const AesBlock iv = block(hex("000102030405060708090a0b0c0d0e0f"));
  const Vec plain = hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  const Vec cipher = hex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"
      "3ff1caa1681fac09120eca307586e1a7");
  auto aes = AesCipher::create(AesCipher::Mode::Cbc, key);
  ASSERT_TRUE(aes.has_value());
  // 64 bytes, four whole blocks; CBC adds no padding here.
  Vec out(64);
  ASSERT_TRUE(aes->cbc_encrypt(iv, plain, out));
  EXPECT_EQ(out, cipher);
  Vec back(64);
  ASSERT_TRUE(aes->cbc_decrypt(iv, out, back));
  EXPECT_EQ(back, plain);

  // In place: output over input, both ways.
  Vec inplace = plain;
  // Output over input must still chain correctly in both directions.
  ASSERT_TRUE(aes->cbc_encrypt(iv, inplace, inplace));
  EXPECT_EQ(inplace, cipher);
  ASSERT_TRUE(aes->cbc_decrypt(iv, inplace, inplace));
  EXPECT_EQ(inplace, plain);

  // Whole blocks only.
  Vec odd(17);
  // 17 bytes is not a whole number of blocks, so decryption is refused.
  EXPECT_FALSE(aes->cbc_decrypt(iv, odd, odd));
  const auto bad = AesCipher::create(AesCipher::Mode::Cbc, Vec(20));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad key length for AES-CBC: 20");
}

// The same error has two forms: a text for users and a debug form with field names.
TEST(CryptoError, TextsAndDebugForms) {
  const struct {
    CryptoError error;
    const char *text, *debug;
  } cases[] = {
      {CryptoError::key_length("AES-GCM", 20), "bad key length for AES-GCM: 20",
       "KeyLength { algorithm: \"AES-GCM\", length: 20 }"},
      {CryptoError::buffer_too_small(32, 31), "output buffer too small: need 32, have 31",
       "BufferTooSmall { need: 32, have: 31 }"},
      {CryptoError::authentication(), "packet failed authentication", "Authentication"},
      {CryptoError::malformed(), "malformed packet", "Malformed"},
  };
  for (const auto& c : cases) {
    // fmt::format gives the user text, while append_debug through debug() gives the field form.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

}  // namespace
