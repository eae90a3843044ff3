// A throw-away PKI made at test time with OpenSSL: certificate authorities,
// intermediates and end-entity certificates with chosen extended key
// usages, all on P-256 keys, as PEM texts. For TLS tests and for the keys of
// real test servers; nothing here is a secret of any value.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnlink::testing {

// Holds a certificate and its private key through shared_ptrs, so copies of a TestCert share both
// and the last copy frees them. A default-constructed one holds null pointers.
class TestCert {
 public:
  TestCert() = default;
  // Takes ownership of both pointers, which are released with X509_free and EVP_PKEY_free.
  TestCert(X509* cert, EVP_PKEY* key) : cert_(cert, X509_free), key_(key, EVP_PKEY_free) {}
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  std::string cert_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_.get());
    return take(bio);
  }
  // PKCS#8, unencrypted.
  std::string key_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return take(bio);
  }
  // PKCS#8 encrypted under `passphrase` (PBES2: PBKDF2 with AES-256-CBC).
  std::string encrypted_key_pem(const std::string& passphrase) const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, key_.get(), EVP_aes_256_cbc(), passphrase.data(),
                                  static_cast<int>(passphrase.size()), nullptr, nullptr);
    return take(bio);
  }

 private:
  // Copies the bytes written so far out of the memory BIO and then frees the BIO, so each PEM
  // getter hands over a fresh BIO and gets a plain string back.
  static std::string take(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
  }
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

enum class Eku { None, ServerAuth, ClientAuth, Both };

namespace detail {

// The context names the issuer and the subject so that values such as "hash" and "keyid:always"
// can read their keys. A value OpenSSL cannot parse throws std::runtime_error. X509_add_ext stores
// its own copy, so the built extension is freed here.
inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline TestCert make(const std::string& cn, const TestCert* issuer, bool ca, Eku eku, long valid_from_s,
                     long valid_to_s) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version field 2 is X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive, so its DER encoding needs no leading
  // zero byte and stays at 16 octets.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The defaults, -3600 and 7 * 86400 = 604800 seconds, make a certificate valid from an hour back
  // to a week ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), valid_from_s);
  X509_gmtime_adj(X509_getm_notAfter(cert), valid_to_s);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert()) : name);
  // The public key is set before the extensions because "hash" derives the subject key identifier
  // from it.
  X509_set_pubkey(cert, key);
  X509* issuer_cert = issuer ? issuer->cert() : cert;
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  // This comes after the subject key identifier because, for a self-signed certificate, the issuer
  // is this certificate and the key id is taken from it.
  add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    // A CA with an extended key usage may also sign a TLS handshake.
    add_ext(cert, issuer_cert, NID_key_usage,
            eku == Eku::None ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyCertSign,cRLSign");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyAgreement");
  }
  // The array is indexed by the enum's value: Eku::Both is 3 and picks "serverAuth,clientAuth".
  // Index 0 is never read.
  const char* usages[] = {nullptr, "serverAuth", "clientAuth", "serverAuth,clientAuth"};
  if (eku != Eku::None) add_ext(cert, issuer_cert, NID_ext_key_usage, usages[static_cast<int>(eku)]);
  // Signed by the issuer's key, or by its own key when self-signed.
  X509_sign(cert, issuer ? issuer->key() : key, EVP_sha256());
  return TestCert(cert, key);
}

}  // namespace detail

inline TestCert make_ca(const std::string& cn, const TestCert* issuer = nullptr, Eku eku = Eku::None) {
  return detail::make(cn, issuer, true, eku, -3600, 7 * 86400);
}

inline TestCert make_leaf(const std::string& cn, const TestCert& issuer, Eku eku, long valid_from_s = -3600,
                          long valid_to_s = 7 * 86400) {
  return detail::make(cn, &issuer, false, eku, valid_from_s, valid_to_s);
}

}  // namespace tarnlink::testing
