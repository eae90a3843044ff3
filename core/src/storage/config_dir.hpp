// The per-user configuration directory that holds `state.json`,
// `session.json` and `netstate.json`: the roaming application-data folder
// joined with "tarnlink", "tarnlink" and "config".
// Naming the directory returns `Result<std::filesystem::path>`.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tarnlink::storage {

// Names the directory; creates nothing. Fails with "cannot determine config
// directory" when either per-user application-data folder cannot be found.
Result<std::filesystem::path> config_dir();

}  // namespace tarnlink::storage
