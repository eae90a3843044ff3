#include "crypto/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>

namespace tarnlink::crypto {

void random_bytes(MutBytes out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace tarnlink::crypto
