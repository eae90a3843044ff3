/*
 * On Windows the words are split again from the UTF-16 command line, ignoring argc and argv, and
 * converted to UTF-8 one by one.
 */
#include "platform/process.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/win32.hpp"

#include <shellapi.h>

namespace tarnlink::platform {

Result<std::vector<std::string>> command_line_words(int, char**) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  // If the command line cannot be split, the answer is an empty list rather than an error.
  if (words == nullptr) return out;
  for (int i = 1; i < count; ++i) {
    auto word = win::narrow_exact(words[i]);
    if (!word) {
      ::LocalFree(words);
      // The array is freed before failing; the word number counts from the first word after the
      // program name, hence i - 1.
      return failf("word {} of the command line is not valid UTF-16 (an unpaired surrogate)", i - 1);
    }
    out.push_back(std::move(*word));
  }
  ::LocalFree(words);
  return out;
}

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace tarnlink::platform
