#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/win32.hpp"

#include <shellapi.h>

namespace tarnlink::platform {

std::vector<std::string> command_line_words(int, char**) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (words == nullptr) return out;
  for (int i = 1; i < count; ++i) out.push_back(win::narrow(words[i]));
  ::LocalFree(words);
  return out;
}

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarnlink::platform
