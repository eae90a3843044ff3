// For the Windows tests that run the executable: environment variables set
// for the programs started, a fresh folder of the test's own, and where the
// executable lies.
#pragma once

#include <windows.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace tarnlink::testing {

// Sets an environment variable of this process (and so of the programs it
// starts) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    ::SetEnvironmentVariableW(name_, platform::path_from_utf8(value).c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
};

// A folder of a random name under the temporary folder, not yet made.
inline std::filesystem::path random_temp_folder(std::string_view stem) {
  std::random_device rd;
  return platform::temp_dir().value() / platform::path_from_utf8(fmt::format("{}-{:08x}", stem, rd()));
}

// The executable beside the test binaries' folder, in UTF-8.
inline std::string cli_executable() {
  auto exe = platform::executable_path();
  if (!exe) return "";
  return platform::path_to_utf8(exe->parent_path().parent_path() / platform::path_from_utf8("cli") /
                                platform::path_from_utf8("tarnlink-cli.exe"));
}

}  // namespace tarnlink::testing
