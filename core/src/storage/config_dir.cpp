#include "storage/config_dir.hpp"

#include "platform/known_folders.hpp"

namespace tarnlink::storage {

namespace {

// The roaming folder, and the directory's path below it.
struct Location {
  std::filesystem::path roaming;
  std::filesystem::path below;
};

Result<Location> locate() {
  // Both folders must resolve, although only the roaming one is used.
  auto local = platform::local_app_data_dir();
  auto roaming = platform::roaming_app_data_dir();
  if (!local || !roaming) return fail("cannot determine config directory");
  const auto tarnlink = platform::path_from_utf8("tarnlink");
  return Location{*roaming, tarnlink / tarnlink / platform::path_from_utf8("config")};
}

}  // namespace

Result<std::filesystem::path> config_dir() {
  auto where = TL_TRY(locate());
  return where.roaming / where.below;
}

Result<platform::Folder> open_config_dir() {
  auto where = TL_TRY(locate());
  return platform::Folder::open_below(where.roaming, where.below, platform::Folder::IfMissing::Create);
}

Result<std::optional<platform::Folder>> find_config_dir() {
  auto where = TL_TRY(locate());
  return platform::Folder::find_below(where.roaming, where.below);
}

}  // namespace tarnlink::storage
