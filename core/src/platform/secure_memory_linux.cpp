/*
 * Wipes with explicit_bzero, a zeroing the compiler may not drop; a null pointer or zero size does
 * nothing.
 */
#include "platform/secure_memory.hpp"

#include <string.h>

namespace tarnlink::platform {

void secure_wipe(void* data, size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace tarnlink::platform
