#include "openvpn/pki.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/debug.hpp"
#include "base/text.hpp"

namespace tarnlink::openvpn {

using crypto::SecretBuffer;
using crypto::SecretString;

void EvpPkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

// OpenSSL's reason for the last failure; the error queue is emptied.
std::string openssl_reason() {
  unsigned long e = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (e != 0) {
    const char* s = ERR_reason_error_string(e);
    reason = s ? s : fmt::format("error {:#x}", e);
  }
  ERR_clear_error();
  return reason;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only view of a text, without a copy.
Result<BioPtr> memory_bio(std::string_view text) {
  if (text.size() > INT_MAX) return fail("the PEM text is too long");
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return fail(openssl_reason());
  return bio;
}

// One PEM section as OpenSSL reads it; the decoded bytes are wiped when
// released.
class PemSection {
 public:
  PemSection() = default;
  PemSection(const PemSection&) = delete;
  PemSection& operator=(const PemSection&) = delete;
  ~PemSection() {
    OPENSSL_free(name_);
    OPENSSL_free(header_);
    OPENSSL_clear_free(data_, static_cast<size_t>(len_));
  }
  std::string_view name() const { return name_ ? name_ : ""; }
  std::string_view header() const { return header_ ? header_ : ""; }
  const unsigned char* data() const { return data_; }
  long size() const { return len_; }

  // Reads the next section. False at the end of the text; an error for a
  // section that cannot be read.
  static Result<bool> read(BIO* bio, PemSection& out) {
    ERR_clear_error();
    if (PEM_read_bio(bio, &out.name_, &out.header_, &out.data_, &out.len_) == 1) return true;
    unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return false;
    }
    return fail(openssl_reason());
  }

 private:
  char* name_ = nullptr;
  char* header_ = nullptr;
  unsigned char* data_ = nullptr;
  long len_ = 0;
};

bool is_encrypted_header(std::string_view header) { return header.find("ENCRYPTED") != std::string_view::npos; }

Result<PrivateKey> decode_key_section(const PemSection& s) {
  if (is_encrypted_header(s.header())) return fail("the private key is encrypted");
  const unsigned char* p = s.data();
  EVP_PKEY* key = nullptr;
  if (s.name() == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, s.size());
    if (p8) {
      key = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  } else {
    int type = s.name() == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
    key = d2i_PrivateKey(type, nullptr, &p, s.size());
  }
  if (!key) return fail(openssl_reason());
  return PrivateKey(key);
}

// Standard base64 with "=" padding, cut into lines of 64 characters, each
// ended by a line feed.
void append_base64_lines(SecretString& out, std::span<const uint8_t> bytes) {
  constexpr size_t kLineBytes = 48;  // 64 characters
  std::array<unsigned char, 65> line{};
  for (size_t i = 0; i < bytes.size(); i += kLineBytes) {
    size_t n = std::min(kLineBytes, bytes.size() - i);
    int len = EVP_EncodeBlock(line.data(), bytes.data() + i, static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(line.data()), static_cast<size_t>(len));
    out.push_back('\n');
  }
  crypto::secure_wipe(line.data(), line.size());
}

SecretString pem_text(std::string_view label, std::span<const uint8_t> der) {
  SecretString out;
  out.reserve(der.size() * 4 / 3 + der.size() / 48 + 2 * label.size() + 40);
  out.append("-----BEGIN ");
  out.append(label);
  out.append("-----\n");
  append_base64_lines(out, der);
  out.append("-----END ");
  out.append(label);
  out.append("-----\n");
  return out;
}

// Strict standard base64: the RFC 4648 alphabet, "=" padding required.
Result<SecretBuffer> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return failf("base64 text of {} characters is not a multiple of 4", text.size());
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return failf("invalid base64 at offset {}", i);
  }
  SecretBuffer out(text.size() / 4 * 3);
  if (text.empty()) return out;
  if (text.size() > INT_MAX) return fail("base64 text too long");
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return fail("invalid base64");
  out.resize(out.size() - pad);
  return out;
}

Result<std::vector<uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return failf("odd number of hexadecimal digits ({})", text.size());
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(text[i]));
    int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) return failf("invalid hexadecimal digit at offset {}", hi < 0 ? i : i + 1);
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The PKCS#8 path: an EncryptedPrivateKeyInfo under PBES2.
Result<SecretString> decrypt_pkcs8(std::string_view key_text, std::string_view passphrase) {
  auto bad = [](std::string reason) { return failf("wrong passphrase or unsupported PBES2 parameters ({})", reason); };
  auto bio = memory_bio(key_text);
  if (!bio) return failf("cannot parse the encrypted PKCS#8 private key: {}", bio.error().message());
  PemSection section;
  auto found = PemSection::read(bio->get(), section);
  if (!found) return failf("cannot parse the encrypted PKCS#8 private key: {}", found.error().message());
  if (!*found) return failf("cannot parse the encrypted PKCS#8 private key: {}", "no PEM section found");
  if (section.name() != "ENCRYPTED PRIVATE KEY")
    return failf("unexpected PEM label {} for an encrypted private key", dbg(section.name()));

  const unsigned char* p = section.data();
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, section.size()), X509_SIG_free);
  if (!sig) return failf("cannot decode EncryptedPrivateKeyInfo: {}", openssl_reason());

  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  const ASN1_OBJECT* scheme = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&scheme, &ptype, &pval, alg);
  if (OBJ_obj2nid(scheme) != NID_pbes2) {
    int nid = OBJ_obj2nid(scheme);
    return bad(fmt::format("the key is encrypted with {}, not PBES2",
                           nid == NID_undef ? "an unknown scheme" : OBJ_nid2sn(nid)));
  }
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return bad("PBES2 parameters missing");
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> params(
      static_cast<PBE2PARAM*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(pval), ASN1_ITEM_rptr(PBE2PARAM))),
      PBE2PARAM_free);
  if (!params) return bad(fmt::format("PBES2 parameters: {}", openssl_reason()));
  const ASN1_OBJECT* kdf = nullptr;
  X509_ALGOR_get0(&kdf, nullptr, nullptr, params->keyfunc);
  int kdf_nid = OBJ_obj2nid(kdf);
  if (kdf_nid != NID_id_pbkdf2 && kdf_nid != NID_id_scrypt)
    return bad(fmt::format("key derivation {}", kdf_nid == NID_undef ? "unknown" : OBJ_nid2sn(kdf_nid)));
  const ASN1_OBJECT* enc = nullptr;
  X509_ALGOR_get0(&enc, nullptr, nullptr, params->encryption);
  int enc_nid = OBJ_obj2nid(enc);
  if (enc_nid != NID_aes_128_cbc && enc_nid != NID_aes_192_cbc && enc_nid != NID_aes_256_cbc &&
      enc_nid != NID_des_ede3_cbc)
    return bad(fmt::format("cipher {}", enc_nid == NID_undef ? "unknown" : OBJ_nid2sn(enc_nid)));

  if (passphrase.size() > INT_MAX) return bad("passphrase too long");
  ERR_clear_error();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      PKCS8_decrypt_ex(sig.get(), passphrase.data(), static_cast<int>(passphrase.size()), nullptr, nullptr),
      PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return bad(openssl_reason());

  int len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (len <= 0) return failf("cannot re-encode the decrypted private key: {}", openssl_reason());
  SecretBuffer der(static_cast<size_t>(len));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != len)
    return failf("cannot re-encode the decrypted private key: {}", openssl_reason());
  return pem_text("PRIVATE KEY", der.span());
}

// OpenSSL's EVP_BytesToKey with MD5 and one round: D1 = MD5(pass, salt),
// D(i+1) = MD5(D(i), pass, salt), the key the first bytes of D1 D2 ...
Result<SecretBuffer> legacy_key(std::string_view passphrase, std::span<const uint8_t> salt, size_t key_len) {
  SecretBuffer key(key_len);
  std::array<uint8_t, 16> block{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return fail(openssl_reason());
  size_t filled = 0;
  bool first = true;
  while (filled < key_len) {
    unsigned int n = 0;
    if (EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1 ||
        (!first && EVP_DigestUpdate(md.get(), block.data(), block.size()) != 1) ||
        EVP_DigestUpdate(md.get(), passphrase.data(), passphrase.size()) != 1 ||
        EVP_DigestUpdate(md.get(), salt.data(), salt.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), block.data(), &n) != 1 || n != block.size()) {
      crypto::secure_wipe(block.data(), block.size());
      return failf("deriving the key: {}", openssl_reason());
    }
    size_t take = std::min(block.size(), key_len - filled);
    std::copy_n(block.begin(), take, key.data() + filled);
    filled += take;
    first = false;
  }
  crypto::secure_wipe(block.data(), block.size());
  return key;
}

// The legacy path: "Proc-Type: 4,ENCRYPTED" with a DEK-Info header.
Result<SecretString> decrypt_legacy(std::string_view key_text, std::string_view passphrase) {
  enum class State { BeforeBegin, Headers, Body };
  State state = State::BeforeBegin;
  std::optional<std::string> label;
  std::optional<std::string> dek_info;
  SecretString body;
  size_t pos = 0;
  while (pos <= key_text.size()) {
    size_t lf = key_text.find('\n', pos);
    std::string_view line = key_text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? key_text.size() + 1 : lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (line.size() >= 11 && line.starts_with("-----BEGIN ")) {
      std::string_view rest = line.substr(11);
      while (rest.ends_with('-')) rest.remove_suffix(1);
      label = std::string(text::trim_unicode(rest));
      state = State::Headers;
      continue;
    }
    if (line.size() >= 9 && line.starts_with("-----END ")) break;
    if (state == State::Headers) {
      if (line.empty()) {
        state = State::Body;
      } else if (line.starts_with("DEK-Info:")) {
        dek_info = std::string(text::trim_unicode(line.substr(9)));
      } else if (line.find(':') == std::string_view::npos) {
        body.append(line);
        state = State::Body;
      }
      continue;
    }
    body.append(line);
  }
  if (!label) return fail("private key PEM has no BEGIN line");
  if (!dek_info) return fail("encrypted private key PEM has no DEK-Info header");
  size_t comma = dek_info->find(',');
  if (comma == std::string::npos) return failf("malformed DEK-Info: {}", *dek_info);
  std::string_view iv_text = std::string_view(*dek_info).substr(comma + 1);
  auto iv = decode_hex(text::trim_unicode(iv_text));
  if (!iv) return fail(std::move(iv.error()).context(fmt::format("DEK-Info IV is not hexadecimal: {}", iv_text)));
  auto ciphertext = decode_base64(body);
  if (!ciphertext) return fail(std::move(ciphertext.error()).context("decoding the encrypted private key body"));

  std::string name = text::to_upper_ascii(text::trim_unicode(std::string_view(*dek_info).substr(0, comma)));
  const EVP_CIPHER* cipher = nullptr;
  size_t key_len = 0;
  if (name == "AES-128-CBC") {
    cipher = EVP_aes_128_cbc();
    key_len = 16;
  } else if (name == "AES-192-CBC") {
    cipher = EVP_aes_192_cbc();
    key_len = 24;
  } else if (name == "AES-256-CBC") {
    cipher = EVP_aes_256_cbc();
    key_len = 32;
  } else {
    return failf("unsupported private key encryption {}", name);
  }
  if (iv->size() != 16) return failf("AES-CBC needs a 16-byte IV, DEK-Info carries {}", iv->size());

  SecretBuffer key = TL_TRY(legacy_key(passphrase, std::span<const uint8_t>(*iv).first(8), key_len));
  constexpr std::string_view kWrongPassphrase = "wrong passphrase for the client private key";
  if (ciphertext->size() == 0 || ciphertext->size() % 16 != 0 || ciphertext->size() > INT_MAX)
    return fail(std::string(kWrongPassphrase));

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  SecretBuffer plain(ciphertext->size());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv->data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext->data(), static_cast<int>(ciphertext->size())) != 1 ||
      static_cast<size_t>(n) != plain.size())
    return failf("decrypting the private key: {}", openssl_reason());
  uint8_t pad = plain.data()[plain.size() - 1];
  bool pad_ok = pad >= 1 && pad <= 16;
  for (size_t i = 0; pad_ok && i < pad; ++i) pad_ok = plain.data()[plain.size() - 1 - i] == pad;
  if (!pad_ok) return fail(std::string(kWrongPassphrase));
  return pem_text(*label, plain.span().first(plain.size() - pad));
}

}  // namespace

Result<PrivateKey> load_private_key_pem(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) return fail(std::move(bio.error()).context("parsing the PEM private key"));
  for (;;) {
    PemSection section;
    bool found = TL_TRY_CTX(PemSection::read(bio->get(), section), "parsing the PEM private key");
    if (!found) return fail("no private key found in the PEM block");
    std::string_view name = section.name();
    if (name == "RSA PRIVATE KEY" || name == "PRIVATE KEY" || name == "EC PRIVATE KEY")
      return TL_TRY_CTX(decode_key_section(section), "parsing the PEM private key");
  }
}

Result<std::vector<std::vector<uint8_t>>> load_certificates_pem(std::string_view text) {
  auto bio = memory_bio(text);
  if (!bio) return fail(std::move(bio.error()).context("parsing PEM certificates"));
  std::vector<std::vector<uint8_t>> certs;
  for (;;) {
    PemSection section;
    bool found = TL_TRY_CTX(PemSection::read(bio->get(), section), "parsing PEM certificates");
    if (!found) break;
    if (section.name() != "CERTIFICATE") continue;
    const unsigned char* p = section.data();
    X509* cert = d2i_X509(nullptr, &p, section.size());
    if (!cert) return fail(Error::msg(openssl_reason()).context("parsing PEM certificates"));
    X509_free(cert);
    certs.emplace_back(section.data(), section.data() + section.size());
  }
  if (certs.empty()) return fail("no certificate found in the PEM block");
  return certs;
}

Result<SecretString> decrypt_client_key(std::string_view key_text, std::string_view passphrase) {
  if (key_text.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos) return decrypt_pkcs8(key_text, passphrase);
  return decrypt_legacy(key_text, passphrase);
}

}  // namespace tarnlink::openvpn
