/*
 * On Linux the words are argv past the program's name, and ending the process flushes the C
 * streams and then exits without atexit handlers or destructors.
 */
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnlink::platform {

Result<std::vector<std::string>> command_line_words(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return std::vector<std::string>();
  return std::vector<std::string>(argv + 1, argv + argc);
}

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarnlink::platform
