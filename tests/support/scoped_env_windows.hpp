// Sets an environment variable of this process (and so of the programs it
// starts) for the life of the object, for the Windows tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace tarnlink::testing {

class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::string& value) : name_(name) {
    std::u8string u(value.begin(), value.end());
    ::SetEnvironmentVariableW(name_, std::filesystem::path(u).c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
};

}  // namespace tarnlink::testing
