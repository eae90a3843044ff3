#include "platform/thread.hpp"

#include <pthread.h>

namespace tarnlink::platform {

void name_this_thread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tarnlink::platform
