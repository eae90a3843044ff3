// What the walk of a Folder from a known folder (fs.cpp) needs of each
// system; fs_linux.cpp and fs_windows.cpp define it. Handles are those of
// Folder: a file descriptor on Linux, a HANDLE on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace tarnlink::platform::folder_walk {

// Which object a path names, links followed: two paths that name the same
// folder have the same identity.
struct Identity {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const Identity&) const = default;
};
std::optional<Identity> identity(const std::filesystem::path& path);

// How opening a folder failed, beyond its error.
enum class Failure { Other, Missing, Link };

// Opens the folder at `path`, links in it followed.
Result<intptr_t> open_path(const std::filesystem::path& path, Failure& failure);
// Opens (with `create`, creates when missing) the folder `name`, a single
// component, in the open folder `parent`, never following a link there:
// one is refused with Failure::Link.
Result<intptr_t> open_child(intptr_t parent, const std::filesystem::path& name, bool create, Failure& failure);

// How a refused folder is named: "symbolic link" on Linux.
extern const char* const kLinkKind;

}  // namespace tarnlink::platform::folder_walk
