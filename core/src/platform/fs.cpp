// The walk of a Folder from a known folder, the same on every system; the
// system's own calls are in folder_walk.hpp.
#include "platform/fs.hpp"

#include <algorithm>
#include <vector>

#include "base/debug.hpp"
#include "platform/folder_walk.hpp"
#include "platform/known_folders.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {

namespace {

namespace walk_os = folder_walk;

// The folder names of a relative path: "." is skipped; ".." (a way out of
// the known folder), a root and on Windows a stream suffix are refused.
Result<std::vector<fs::path>> folder_names(const fs::path& relative) {
  if (relative.has_root_path()) return failf("not a path below a folder: {}", debug_string(path_to_utf8(relative)));
  constexpr bool kWindows = fs::path::preferred_separator == '\\';
  std::vector<fs::path> out;
  for (const auto& part : relative) {
    const std::string text = path_to_utf8(part);
    if (text.empty() || text == ".") continue;
    if (text == ".." || text.find('\0') != std::string::npos || (kWindows && text.find(':') != std::string::npos))
      return failf("not a folder name: {}", debug_string(text));
    out.push_back(part);
  }
  return out;
}

// The known folders as the system names them now; one that cannot be named
// is left out.
std::vector<fs::path> known_folders() {
  std::vector<fs::path> out;
  if (auto temp = temp_dir()) out.push_back(*temp);
  if (auto local = local_app_data_dir()) out.push_back(*local);
  if (auto roaming = roaming_app_data_dir()) out.push_back(*roaming);
  return out;
}

}  // namespace

Result<Folder> Folder::walk(Folder start, const fs::path& relative, bool create, bool from_outside, bool* missing) {
  auto names = TL_TRY(folder_names(relative));
  Folder current = std::move(start);
  const auto owners = from_outside ? walk_os::Owners::OursOrPrivate : walk_os::Owners::Ours;
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path path = current.path_ / names[i];
    auto failure = walk_os::Failure::Other;
    auto next = walk_os::open_child(current.handle_, names[i], create, owners, failure);
    if (!next) {
      Error e = std::move(next.error());
      if (failure == walk_os::Failure::Link)
        e = Error::os(e.code(), fmt::format("the folder {} is a {}", path_to_utf8(path), walk_os::kLinkKind));
      if (failure == walk_os::Failure::Owner)
        e = Error::os(e.code(), fmt::format("the folder {} is owned by another user", path_to_utf8(path)));
      if (failure == walk_os::Failure::Writable)
        e = Error::os(e.code(), fmt::format("the folder {} is writable by other users", path_to_utf8(path)));
      if (missing != nullptr && failure == walk_os::Failure::Missing) *missing = true;
      return fail(std::move(e));
    }
    current = Folder(*next, std::move(path));
  }
  return current;
}

namespace {

using KnownFolders = std::vector<std::pair<fs::path, walk_os::Identity>>;

// The links on the known folders' own paths: they are the system's (a
// profile moved with a junction, /home as a link), wherever they lie.
std::vector<walk_os::Identity> links_of(const KnownFolders& known) {
  std::vector<walk_os::Identity> out;
  for (const auto& k : known) {
    for (fs::path p = k.first;; p = p.parent_path()) {
      if (auto at = walk_os::link_at(p); at.link && at.id) out.push_back(*at.id);
      if (!p.has_relative_path()) break;
    }
  }
  return out;
}

// `prefixes` spells a folder from its root down, the last one the known
// folder a path from outside is to be walked from. A link on the way to it
// that lies below another known folder on the path is a link below a known
// folder, which is refused, even though it leads into a known folder;
// links on the known folders' own paths are the system's and pass.
Result<void> no_link_below_known(const std::vector<fs::path>& prefixes, const KnownFolders& known) {
  size_t top = prefixes.size();
  for (size_t i = 0; i + 1 < prefixes.size(); ++i) {
    auto id = walk_os::identity(prefixes[i]);
    if (id && std::ranges::any_of(known, [&](const auto& k) { return k.second == *id; })) {
      top = i;
      break;
    }
  }
  if (top == prefixes.size()) return {};
  std::optional<std::vector<walk_os::Identity>> system_links;
  for (size_t i = top + 1; i < prefixes.size(); ++i) {
    auto at = walk_os::link_at(prefixes[i]);
    if (!at.link) continue;
    if (!system_links) system_links = links_of(known);
    if (at.id && std::ranges::find(*system_links, *at.id) != system_links->end()) continue;
    return fail(Error::os(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                          fmt::format("the folder {} is a {}", path_to_utf8(prefixes[i]), walk_os::kLinkKind)));
  }
  return {};
}

// Opens a known folder (or a root) by its path.
Result<intptr_t> open_start(const fs::path& path, bool* missing) {
  auto failure = walk_os::Failure::Other;
  auto h = walk_os::open_path(path, failure);
  if (!h && missing != nullptr && failure == walk_os::Failure::Missing) *missing = true;
  return h;
}

}  // namespace

Result<Folder> Folder::open_below(const fs::path& known, const fs::path& relative, IfMissing if_missing) {
  const bool create = if_missing == IfMissing::Create;
  TL_TRY(folder_names(relative));
  if (create) {
    std::error_code ec;
    fs::create_directories(known, ec);
    if (ec) return fail(Error::os(ec));
  }
  auto root = TL_TRY(open_start(known, nullptr));
  return walk(Folder(root, known), relative, create, false, nullptr);
}

Result<std::optional<Folder>> Folder::find_below(const fs::path& known, const fs::path& relative) {
  TL_TRY(folder_names(relative));
  bool missing = false;
  auto root = open_start(known, &missing);
  if (!root) {
    if (missing) return std::optional<Folder>();
    return fail(std::move(root.error()));
  }
  auto folder = walk(Folder(*root, known), relative, false, false, &missing);
  if (!folder) {
    if (missing) return std::optional<Folder>();
    return fail(std::move(folder.error()));
  }
  return std::optional<Folder>(std::move(*folder));
}

Result<Folder> Folder::open(const fs::path& path) {
  const auto full = TL_TRY(walk_os::full_path(path));
  // The root and each folder below it, by path as spelled (for messages)
  // and exactly (to be compared with the known folders).
  std::vector<fs::path> spelled{full.root};
  std::vector<fs::path> exact{full.exact_root};
  for (const auto& name : full.names) {
    spelled.push_back(spelled.back() / name);
    exact.push_back(exact.back() / name);
  }

  // The deepest folder on the path that is a known folder; the path is
  // walked from there. Without one, from the path's root.
  KnownFolders known;
  for (auto& k : known_folders()) {
    if (auto id = walk_os::identity(k)) known.emplace_back(std::move(k), *id);
  }
  size_t depth = 0;
  fs::path start = full.exact_root;
  for (size_t i = exact.size(); i-- > 0;) {
    auto id = walk_os::identity(exact[i]);
    if (!id) continue;
    auto hit = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.second == *id; });
    if (hit != known.end()) {
      depth = i;
      start = hit->first;
      break;
    }
  }
  TL_TRY(no_link_below_known({exact.begin(), exact.begin() + static_cast<std::ptrdiff_t>(depth) + 1}, known));
  fs::path below;
  for (size_t i = depth; i < full.names.size(); ++i) below /= full.names[i];
  auto root = TL_TRY(open_start(start, nullptr));
  return walk(Folder(root, spelled[depth]), below, false, true, nullptr);
}

}  // namespace tarnlink::platform
