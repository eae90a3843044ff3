// Process-wide facts and services: environment variables, the temporary
// folder and the running executable's path. The clocks are base's
// (base/clock.hpp).
// `temp_dir` and `executable_path` can fail (`Result`); `get_env` answers
// `std::optional`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnlink::platform {

// The value of an environment variable, if it is set.
std::optional<std::string> get_env(const char* name);

// The system temporary folder ($TMPDIR, else /tmp on Linux). On Windows it
// fails where the system names none the program can use (TMP and TEMP
// too long, say): there is no shared folder to fall back to.
Result<std::filesystem::path> temp_dir();

// The path of the running executable.
Result<std::filesystem::path> executable_path();

}  // namespace tarnlink::platform
