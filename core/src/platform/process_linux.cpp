#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnlink::platform {

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarnlink::platform
