// What the walk of a Folder from a known folder (fs.cpp) needs of each
// system; fs_linux.cpp and fs_windows.cpp define it. Handles are those of
// Folder: a file descriptor on Linux, a HANDLE on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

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

// A path from outside the program made full as the system takes it: the
// root it starts at, opened by its path, and the folder names below it, each
// a single component to be opened in the one before.
struct FullPath {
  std::filesystem::path root;  // as the path spells it, for messages
  // The same root in the spelling whose names below are taken as they
  // stand, for paths that must name each folder exactly (on Windows the
  // extended-length form).
  std::filesystem::path exact_root;
  std::vector<std::filesystem::path> names;
};
// Relative paths are taken against the current folder (an empty one is the
// current folder). Fails, naming the path, for a spelling whose folder
// cannot be reached name by name exactly as the system would open it.
Result<FullPath> full_path(const std::filesystem::path& path);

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
