#include "platform/system.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarnlink::platform {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path temp_dir() {
  if (auto t = get_env("TMPDIR"); t && !t->empty()) return *t;
  return "/tmp";
}

Result<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail_os(errno);
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

std::optional<uint64_t> unix_seconds(WallClock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (t.time_since_epoch().count() < 0) return std::nullopt;
  return static_cast<uint64_t>(secs);
}

}  // namespace tarnlink::platform
