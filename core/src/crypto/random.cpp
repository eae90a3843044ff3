/*
 * Both functions draw from OpenSSL's `RAND_bytes`; `random_bytes` aborts wherever
 * `try_random_bytes` answers false.
 */
#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace tarnlink::crypto {

void random_bytes(MutBytes out) {
  if (!try_random_bytes(out)) std::abort();
}

bool try_random_bytes(MutBytes out) {
  // An empty buffer succeeds without calling the generator.
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace tarnlink::crypto
