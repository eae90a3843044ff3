// The client's certificates and private key as an OpenVPN profile carries
// them: PEM texts of inline blocks. Reads certificate chains and the private
// key for the control channel's TLS, and decrypts an encrypted client key
// (PKCS#8 with PBES2, or the legacy OpenSSL "Proc-Type: 4,ENCRYPTED" form
// with AES-CBC) into an unencrypted PEM text.
//
// Passphrases are used as given; nothing here ever asks for one on the
// console. Decrypted key bytes live in storage that is wiped when released.
//
// Functions return `Result<T>`; a key that cannot be read or decrypted fails
// with a plain message naming the reason.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.hpp"
#include "crypto/memory.hpp"

namespace tarnlink::openvpn {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const;
};
// A private key, ready for a TLS context.
using PrivateKey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The first private key of a PEM text: an "RSA PRIVATE KEY" (PKCS#1),
// "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (SEC1) section; other sections
// are passed over. An encrypted section is an error.
Result<PrivateKey> load_private_key_pem(std::string_view text);

// Every "CERTIFICATE" section of a PEM text, in order, as DER.
Result<std::vector<std::vector<uint8_t>>> load_certificates_pem(std::string_view text);

// An encrypted client key, decrypted with the passphrase (its UTF-8 bytes,
// as given): "ENCRYPTED PRIVATE KEY" texts become a "PRIVATE KEY" PEM; the
// legacy form keeps its label ("RSA PRIVATE KEY", "EC PRIVATE KEY").
Result<crypto::SecretString> decrypt_client_key(std::string_view key_text, std::string_view passphrase);

}  // namespace tarnlink::openvpn
