#include "storage/config_dir.hpp"

#include "platform/fs.hpp"
#include "platform/known_folders.hpp"

namespace tarnlink::storage {

Result<std::filesystem::path> config_dir() {
  // Both folders must resolve, although only the roaming one is used.
  auto local = platform::local_app_data_dir();
  auto roaming = platform::roaming_app_data_dir();
  if (!local || !roaming) return fail("cannot determine config directory");
  const auto tarnlink = platform::path_from_utf8("tarnlink");
  return *roaming / tarnlink / tarnlink / platform::path_from_utf8("config");
}

}  // namespace tarnlink::storage
