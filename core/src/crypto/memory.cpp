/*
 * Wipes secret bytes with OpenSSL's cleanse and compares them with its constant-time compare.
 */
#include "crypto/memory.hpp"

#include <openssl/crypto.h>

namespace tarnlink::crypto {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool equal_ct(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Empty inputs are equal without a call to the library.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tarnlink::crypto
