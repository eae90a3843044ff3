#include "openvpn/pki.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "openvpn_test_support.hpp"

namespace tarnlink::openvpn {
namespace {

using testing::fixture;
using testing::kFixturePass;

std::string chain_of(const Result<crypto::SecretString>& r) { return r ? "<decrypted>" : r.error().chain(); }

// Every encrypted fixture decrypts to the key it was made from, in the
// form the openssl command line writes it.
TEST(DecryptClientKey, KeyMatrix) {
  struct Row {
    std::string encrypted;
    std::string clear;
  };
  const Row rows[] = {
      {"pkcs8_pbkdf2_sha256_aes256.pem", "ec_pkcs8.pem"},
      {"pkcs8_pbkdf2_sha1_aes128.pem", "ec_pkcs8.pem"},
      {"pkcs8_pbkdf2_des3.pem", "ec_pkcs8.pem"},
      {"pkcs8_scrypt_aes256.pem", "ec_pkcs8.pem"},
      {"pkcs8_rsa_aes256.pem", "rsa_pkcs8.pem"},
      {"legacy_rsa_aes128.pem", "rsa_pkcs1.pem"},
      {"legacy_rsa_aes192.pem", "rsa_pkcs1.pem"},
      {"legacy_rsa_aes256.pem", "rsa_pkcs1.pem"},
      {"legacy_ec_aes256.pem", "ec_sec1.pem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.encrypted);
    auto r = decrypt_client_key(fixture(row.encrypted), kFixturePass);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(std::string_view(*r), fixture(row.clear));
    auto key = load_private_key_pem(*r);
    ASSERT_TRUE(key) << key.error().chain();
    auto want = load_private_key_pem(fixture(row.clear));
    ASSERT_TRUE(want);
    EXPECT_EQ(EVP_PKEY_eq(key->get(), want->get()), 1);
  }
}

TEST(DecryptClientKey, RefusalsNameTheirReason) {
  auto pbes1 = decrypt_client_key(fixture("pkcs8_pbes1.pem"), kFixturePass);
  EXPECT_EQ(chain_of(pbes1),
            "wrong passphrase or unsupported PBES2 parameters (the key is encrypted with PBE-SHA1-3DES, not PBES2)");
  EXPECT_EQ(chain_of(decrypt_client_key(fixture("pkcs8_pbkdf2_camellia128.pem"), kFixturePass)),
            "wrong passphrase or unsupported PBES2 parameters (cipher CAMELLIA-128-CBC)");
  EXPECT_EQ(chain_of(decrypt_client_key(fixture("legacy_rsa_des3.pem"), kFixturePass)),
            "unsupported private key encryption DES-EDE3-CBC");
  EXPECT_EQ(chain_of(decrypt_client_key(fixture("legacy_rsa_aes256.pem"), "fixture pass 2")),
            "wrong passphrase for the client private key");
  for (const char* name : {"pkcs8_pbkdf2_sha256_aes256.pem", "pkcs8_scrypt_aes256.pem", "pkcs8_pbkdf2_des3.pem"}) {
    std::string wrong = chain_of(decrypt_client_key(fixture(name), "fixture pass 2"));
    EXPECT_TRUE(wrong.starts_with("wrong passphrase or unsupported PBES2 parameters (")) << name << ": " << wrong;
  }
  // The passphrase is taken as given: the callers trim it.
  EXPECT_FALSE(decrypt_client_key(fixture("pkcs8_pbkdf2_sha1_aes128.pem"), " fixture pass 1"));

  EXPECT_EQ(chain_of(decrypt_client_key("# ENCRYPTED PRIVATE KEY\n" + fixture("ec_pkcs8.pem"), "x")),
            "unexpected PEM label \"PRIVATE KEY\" for an encrypted private key");
  std::string broken = fixture("pkcs8_pbkdf2_sha1_aes128.pem");
  broken.replace(broken.find('\n') + 1, 4, "!!!!");
  EXPECT_TRUE(chain_of(decrypt_client_key(broken, "x")).starts_with("cannot parse the encrypted PKCS#8 private key: "));
  EXPECT_TRUE(chain_of(decrypt_client_key("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE "
                                          "KEY-----\n",
                                          "x"))
                  .starts_with("cannot decode EncryptedPrivateKeyInfo: "));
}

// The legacy form, varied line by line from a fixture.
TEST(DecryptClientKey, LegacyHeaders) {
  const std::string key = fixture("legacy_rsa_aes128.pem");
  const std::string clear = fixture("rsa_pkcs1.pem");
  const size_t dek = key.find("DEK-Info: ");
  const size_t dek_end = key.find('\n', dek);
  const std::string iv = key.substr(key.find(',', dek) + 1, 32);
  auto with_dek = [&](std::string line) { return key.substr(0, dek) + line + key.substr(dek_end); };
  auto decrypt = [&](const std::string& text) { return decrypt_client_key(text, kFixturePass); };

  auto lower = decrypt(with_dek("DEK-Info: aes-128-cbc, " + iv));
  ASSERT_TRUE(lower) << lower.error().chain();
  EXPECT_EQ(std::string_view(*lower), clear);

  // Without the blank line, the first line that has no colon opens the body;
  // CRLF line ends and indentation do not matter.
  std::string compact = key;
  compact.erase(compact.find("\n\n"), 1);
  std::string crlf;
  for (char c : compact) crlf += c == '\n' ? std::string("\r\n  ") : std::string(1, c);
  auto r = decrypt(crlf);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(std::string_view(*r), clear);

  struct Bad {
    std::string text;
    std::string chain;
  };
  const Bad bad[] = {
      {with_dek("DEK-Info: AES-128-CBC," + iv.substr(0, 30)), "AES-CBC needs a 16-byte IV, DEK-Info carries 15"},
      {with_dek("DEK-Info: AES-128-CBC," + iv.substr(0, 31)),
       "DEK-Info IV is not hexadecimal: " + iv.substr(0, 31) + ": odd number of hexadecimal digits (31)"},
      {with_dek("DEK-Info: AES-128-CBC,x" + iv.substr(1)),
       "DEK-Info IV is not hexadecimal: x" + iv.substr(1) + ": invalid hexadecimal digit at offset 0"},
      {with_dek("DEK-Info: AES-128-CBC"), "malformed DEK-Info: AES-128-CBC"},
      {with_dek("DEK-Info: DES-EDE3-CBC," + iv.substr(0, 16)), "unsupported private key encryption DES-EDE3-CBC"},
      {with_dek("X-Other: 1"), "encrypted private key PEM has no DEK-Info header"},
      {key.substr(key.find('\n') + 1), "private key PEM has no BEGIN line"},
      {"-----BEGIN RSA PRIVATE KEY-----\nDEK-Info: AES-128-CBC," + iv + "\n\nAAA\n-----END RSA PRIVATE KEY-----\n",
       "decoding the encrypted private key body: base64 text of 3 characters is not a multiple of 4"},
      {"-----BEGIN RSA PRIVATE KEY-----\nDEK-Info: AES-128-CBC," + iv + "\n\nAA=A\n-----END RSA PRIVATE KEY-----\n",
       "decoding the encrypted private key body: invalid base64 at offset 2"},
      {"-----BEGIN RSA PRIVATE KEY-----\nDEK-Info: AES-128-CBC," + iv + "\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "wrong passphrase for the client private key"},
      {"-----BEGIN RSA PRIVATE KEY-----\nDEK-Info: AES-128-CBC," + iv + "\n\n-----END RSA PRIVATE KEY-----\n",
       "wrong passphrase for the client private key"},
  };
  for (const auto& b : bad) EXPECT_EQ(chain_of(decrypt(b.text)), b.chain) << b.text;
}

TEST(LoadPem, PrivateKeys) {
  const std::string rsa = fixture("rsa_pkcs1.pem");
  auto after_cert = load_private_key_pem(fixture("client.pem") + rsa);
  ASSERT_TRUE(after_cert) << after_cert.error().chain();
  EXPECT_EQ(EVP_PKEY_get_base_id(after_cert->get()), EVP_PKEY_RSA);
  for (const char* name : {"rsa_pkcs8.pem", "ec_sec1.pem", "ec_pkcs8.pem"}) {
    auto k = load_private_key_pem(fixture(name));
    EXPECT_TRUE(k) << name << ": " << k.error().chain();
  }
  auto none = load_private_key_pem(fixture("ca.pem") + fixture("client.pem"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no private key found in the PEM block");
  auto encrypted = load_private_key_pem(fixture("legacy_rsa_aes128.pem"));
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().chain(), "parsing the PEM private key: the private key is encrypted");
  std::string damaged = rsa;
  damaged.replace(damaged.find('\n') + 1, 4, "****");
  auto bad = load_private_key_pem(damaged);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().chain().starts_with("parsing the PEM private key: ")) << bad.error().chain();
}

TEST(LoadPem, Certificates) {
  auto certs = load_certificates_pem(fixture("ca.pem") + fixture("rsa_pkcs1.pem") + fixture("client.pem"));
  ASSERT_TRUE(certs) << certs.error().chain();
  ASSERT_EQ(certs->size(), 2u);
  std::vector<std::string> names;
  for (const auto& der : *certs) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
    X509_free(x);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"tarnlink-test-ca", "tarnlink-test-client"}));

  auto none = load_certificates_pem(fixture("rsa_pkcs1.pem"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no certificate found in the PEM block");
  auto garbage = load_certificates_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().chain().starts_with("parsing PEM certificates: ")) << garbage.error().chain();
}

}  // namespace
}  // namespace tarnlink::openvpn
