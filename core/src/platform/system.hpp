// Process-wide facts and services: environment variables, the temporary
// folder, the running executable's path, and the clocks.
// Only `executable_path` can fail (`Result`); the rest answers
// `std::optional` or a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace tarnlink::platform {

// The value of an environment variable, if it is set.
std::optional<std::string> get_env(const char* name);

// The system temporary folder ($TMPDIR, else /tmp on Linux).
std::filesystem::path temp_dir();

// The path of the running executable.
Result<std::filesystem::path> executable_path();

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline MonoClock::time_point mono_now() { return MonoClock::now(); }
inline WallClock::time_point wall_now() { return WallClock::now(); }

// Whole seconds since 1970-01-01 UTC, or none when the clock is before it.
std::optional<uint64_t> unix_seconds(WallClock::time_point t);
inline std::optional<uint64_t> unix_seconds_now() { return unix_seconds(wall_now()); }

}  // namespace tarnlink::platform
