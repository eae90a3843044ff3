// The per-user configuration directory that holds `state.json`,
// `session.json` and `netstate.json`: the roaming application-data folder
// joined with "tarnlink", "tarnlink" and "config".
//
// The program writes there elevated while the folder is the user's, so
// the directory is opened as a `platform::Folder`: from the roaming folder
// one folder at a time, a link below it refused, and its files reached
// relative to the open directory.
//
// Naming the directory returns `Result<std::filesystem::path>`, opening it
// `Result<platform::Folder>`.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace tarnlink::storage {

// Names the directory; creates nothing. Fails with "cannot determine config
// directory" when either per-user application-data folder cannot be found.
Result<std::filesystem::path> config_dir();

// Opens the directory, creating it and every missing folder on the way.
Result<platform::Folder> open_config_dir();
// Opens the directory if it exists: none when a folder on the way is
// missing.
Result<std::optional<platform::Folder>> find_config_dir();

}  // namespace tarnlink::storage
