/*
 * Reads the environment, the temporary folder and the executable's path on Linux.
 */
#include "platform/system.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.hpp"

namespace tarnlink::platform {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::filesystem::path> temp_dir() {
  // An empty TMPDIR counts as unset, so the answer falls back to /tmp.
  if (auto t = get_env("TMPDIR"); t && !t->empty()) return path_from_utf8(*t);
  return path_from_utf8("/tmp");
}

Result<std::filesystem::path> executable_path() {
  std::string buf(4096, '\0');
  // readlink writes no ending NUL and answers the number of bytes written, so the string is cut to
  // that count.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail_os(errno);
  buf.resize(static_cast<size_t>(n));
  return std::filesystem::path(buf);
}

}  // namespace tarnlink::platform
