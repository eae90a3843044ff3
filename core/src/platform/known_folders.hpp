// The user's per-user application-data folders.
//
// On Windows these are the known folders RoamingAppData and LocalAppData; on
// Linux $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else
// ~/.local/share). Nothing is created.
//
// Functions return `Result<T>`, failing when the folder cannot be named.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace tarnlink::platform {

Result<std::filesystem::path> roaming_app_data_dir();
Result<std::filesystem::path> local_app_data_dir();

}  // namespace tarnlink::platform
