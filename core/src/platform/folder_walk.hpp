// What the walk of a Folder from a known folder (fs.cpp) needs of each
// system; fs_linux.cpp and fs_windows.cpp define it. Handles are those of
// Folder: a file descriptor on Linux, a HANDLE on Windows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::platform::folder_walk {

// Which object a path names, links followed: two paths that name the same
// folder have the same identity. The volume and the file's id on it, as
// wide as the file system gives it (128 bits on Windows where the file
// system answers for them, as ReFS does; a 64-bit index stands in the low
// eight bytes).
struct Identity {
  uint64_t volume = 0;
  std::array<uint8_t, 16> file{};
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

// The identity of a 64-bit file index on a volume.
inline Identity identity_of_index(uint64_t volume, uint64_t index) {
  Identity out{volume, {}};
  for (size_t i = 0; i < 8; ++i) out.file[i] = static_cast<uint8_t>(index >> (8 * i));
  return out;
}

// Of what the file system answered for one object, the identity to go by:
// the wide id where it gave one, else the 64-bit index. An id of all zeros
// (what some file systems and SMB servers answer) names nothing, so that
// no two objects that answer it are ever taken for the same.
inline std::optional<Identity> choose_identity(const std::optional<Identity>& wide, const Identity& index) {
  auto named = [](const Identity& id) { return std::ranges::any_of(id.file, [](uint8_t b) { return b != 0; }); };
  if (wide && named(*wide)) return wide;
  if (named(index)) return index;
  return std::nullopt;
}

// Whether the last component of the path is itself a link (never
// followed; on Windows a junction or another name-surrogate reparse point),
// and then the link's own identity, if it has one. A path that cannot be
// examined counts as no link.
struct LinkAt {
  bool link = false;
  std::optional<Identity> id;
};
LinkAt link_at(const std::filesystem::path& path);

// How opening a folder failed, beyond its error (on Linux; see fs.hpp).
// Owner: the folder belongs to another user. Writable: users other than its
// owner may change what is in it.
enum class Failure { Other, Missing, Link, Owner, Writable };

// Whose folders a walk passes through (on Linux; Windows checks no owner).
// Ours: the effective user's or root's, as the program's own folders are.
// OursOrPrivate: also those of another user that no one else may write in,
// as on a path another user's program named (the GUI's helper folder).
enum class Owners { Ours, OursOrPrivate };

// Opens the folder at `path`, links in it followed.
Result<intptr_t> open_path(const std::filesystem::path& path, Failure& failure);
// Opens (with `create`, creates when missing) the folder `name`, a single
// component, in the open folder `parent`, never following a link there:
// one is refused with Failure::Link, one that `owners` does not take with
// Failure::Owner, and one that others may write in with Failure::Writable.
Result<intptr_t> open_child(intptr_t parent, const std::filesystem::path& name, bool create, Owners owners,
                            Failure& failure);

// How a refused folder is named: "symbolic link" on Linux.
extern const char* const kLinkKind;

}  // namespace tarnlink::platform::folder_walk
