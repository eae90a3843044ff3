// The PEM readers of the profile's inline certificates and client key on
// any text: the certificate and key loaders, and the decryption of an
// encrypted key (PKCS#8 or the legacy OpenSSL form, with its hand-read
// headers, hexadecimal IV and base64 body). Beyond not crashing: a
// certificate list that loads holds only non-empty DER, and a key that
// decrypts comes out as PEM text.
#include <string_view>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "openvpn/pki.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnlink;
  const std::string_view text = fuzz::as_text({data, size});
  if (auto certs = openvpn::load_certificates_pem(text)) {
    FUZZ_CHECK(!certs->empty(), "certificates loaded without a certificate");
    for (const auto& der : *certs) FUZZ_CHECK(!der.empty(), "an empty certificate");
  }
  (void)openvpn::load_private_key_pem(text);
  // The passphrase of the seed keys.
  if (auto plain = openvpn::decrypt_client_key(text, "fixture pass 1")) {
    FUZZ_CHECK(plain->view().starts_with("-----BEGIN "), "a decrypted key that is no PEM text");
  }
  return 0;
}
