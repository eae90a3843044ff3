// A scratch configuration folder for the fuzz targets that read stored
// files: XDG_CONFIG_HOME and XDG_DATA_HOME point into a folder of the
// process's own under the temporary folder, removed when the run ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tarnlink::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    // A memory-backed folder where there is one: the stored files are
    // written with a flush to disk, which would otherwise set the pace.
    std::error_code ec;
    auto base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                               : std::filesystem::temp_directory_path();
    auto d = base / ("tarnlink-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::error_code ec; std::filesystem::remove_all(scratch_dir(), ec); });
    return d;
  }();
  return dir;
}

// Points the program's configuration folder into the scratch folder and
// answers where the program keeps its files there.
inline std::filesystem::path use_scratch_config_dir() {
  const auto& dir = scratch_dir();
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  auto files = dir / "config" / "tarnlink" / "tarnlink" / "config";
  std::filesystem::create_directories(files);
  return files;
}

}  // namespace tarnlink::fuzz
