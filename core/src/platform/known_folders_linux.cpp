#include "platform/known_folders.hpp"

#include "platform/system.hpp"

namespace tarnlink::platform {

namespace {

// An XDG variable counts only when it holds an absolute path; otherwise the
// fallback below the home folder is used.
Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  if (auto v = get_env(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  auto home = get_env("HOME");
  if (!home || home->empty() || !std::filesystem::path(*home).is_absolute())
    return failf("no home folder to put {} in", fallback);
  return std::filesystem::path(*home) / fallback;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> local_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace tarnlink::platform
