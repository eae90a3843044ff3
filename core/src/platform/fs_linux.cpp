#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/debug.hpp"
#include "platform/folder_walk.hpp"

namespace tarnlink::platform {

namespace {

Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void write_all_ignoring(int fd, std::string_view bytes) { (void)write_all_fd(fd, bytes); }

// ELOOP from O_NOFOLLOW means the last component is a link.
Error open_error(int err) {
  if (err == ELOOP) return Error::os(std::error_code(err, std::generic_category()), "is a symbolic link");
  return Error::os(err);
}

// Whether a folder or file that `owner` owns is the program's own: the
// effective user's, or root's (who reaches everything anyway). For a
// program that runs as root, every other owner is another user.
bool owned_by_us(uid_t owner) { return owner == ::geteuid() || owner == 0; }

Error owner_error() {
  return Error::os(std::error_code(EACCES, std::generic_category()), "is owned by another user");
}

// Whether a file of `owner` in the open folder `dir` is read: the program's
// own, or one of the user whose folder it is (the GUI's, in a helper folder
// its user made). In a shared folder (1777, root's) other users' files are
// not read.
bool readable_owner(int dir, uid_t owner) {
  if (owned_by_us(owner)) return true;
  struct stat st;
  return ::fstat(dir, &st) == 0 && st.st_uid == owner;
}

// A name for an entry of a Folder: one component, never "." or "..".
Result<void> check_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail(Error::msg("not a file name: " + debug_string(name)));
  return {};
}

// Opens an entry of the folder without following a link in it. O_NONBLOCK
// keeps a FIFO put in the file's place from stopping the open; only
// regular files with a single name pass, for writing only our own, for
// reading also the folder owner's.
Result<int> open_entry(int dir, std::string_view name, int flags, mode_t mode = 0) {
  TL_TRY(check_name(name));
  const std::string n(name);
  int fd = ::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fail(open_error(errno));
  struct stat st;
  std::optional<Error> err;
  if (::fstat(fd, &st) != 0) {
    err = Error::os(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::msg("is not a regular file");
  } else if (st.st_nlink > 1) {
    err = Error::msg("has more than one name (a hard link)");
  } else if ((flags & O_ACCMODE) == O_RDONLY ? !readable_owner(dir, st.st_uid) : !owned_by_us(st.st_uid)) {
    err = owner_error();
  }
  if (!err) return fd;
  ::close(fd);
  return fail(std::move(*err));
}

Result<std::string> read_all_fd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(open_error(errno));
  auto r = write_all_fd(fd, bytes);
  ::close(fd);
  return r;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_error(errno));
  auto out = read_all_fd(fd);
  ::close(fd);
  return out;
}

bool file_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<OutputFile> OutputFile::create_truncate(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(open_error(errno));
  return OutputFile(fd);
}

void OutputFile::write_all(std::string_view bytes) {
  if (handle_ >= 0) write_all_ignoring(static_cast<int>(handle_), bytes);
}

bool OutputFile::is_terminal() const { return handle_ >= 0 && ::isatty(static_cast<int>(handle_)) == 1; }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

namespace folder_walk {

const char* const kLinkKind = "symbolic link";

std::optional<Identity> identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return choose_identity(std::nullopt, identity_of_index(st.st_dev, st.st_ino));
}

LinkAt link_at(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return {true, choose_identity(std::nullopt, identity_of_index(st.st_dev, st.st_ino))};
}

Result<FullPath> full_path(const fs::path& path) {
  std::error_code ec;
  const fs::path full = (path.empty() ? fs::current_path(ec) : fs::absolute(path, ec)).lexically_normal();
  if (ec) return fail(Error::os(ec));
  FullPath out{full.root_path(), full.root_path(), {}};
  for (const auto& name : full.relative_path()) {
    if (!name.empty()) out.names.push_back(name);
  }
  return out;
}

namespace {

Failure failure_of(int err) { return err == ENOENT ? Failure::Missing : Failure::Other; }

// Whether a folder below a known folder is walked through, by its owner
// and mode: only its owner (and root) may change what is in it, unless the
// sticky bit keeps each user's entries to that user (a shared temporary
// folder); and its owner is us or root, or, on a path from outside, a user
// whose folder it is alone.
std::optional<Failure> refusal(const struct stat& st, Owners owners) {
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && (st.st_mode & S_ISVTX) == 0) return Failure::Writable;
  if (owned_by_us(st.st_uid)) return std::nullopt;
  if (owners == Owners::OursOrPrivate && !others_write) return std::nullopt;
  return Failure::Owner;
}

}  // namespace

Result<intptr_t> open_path(const fs::path& path, Failure& failure) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failure = failure_of(errno);
    return fail_os(errno);
  }
  return fd;
}

Result<intptr_t> open_child(intptr_t parent, const fs::path& name, bool create, Owners owners, Failure& failure) {
  const int dir = static_cast<int>(parent);
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail_os(err);
      }
      const auto refused = refusal(st, owners);
      if (!refused) return fd;
      ::close(fd);
      failure = *refused;
      if (failure == Failure::Owner) return fail(owner_error());
      return fail(Error::os(std::error_code(EACCES, std::generic_category()), "is writable by other users"));
    }
    int err = errno;
    // With O_DIRECTORY a link is reported as "not a directory".
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      failure = Failure::Link;
      return fail(open_error(ELOOP));
    }
    // Made for its owner alone. A folder made in its place meanwhile is as
    // good, if it passes the checks above.
    if (err == ENOENT && create && attempt == 0 && (::mkdirat(dir, name.c_str(), 0700) == 0 || errno == EEXIST))
      continue;
    failure = failure_of(err);
    return fail_os(err);
  }
}

}  // namespace folder_walk

Result<void> Folder::write_file(std::string_view name, std::string_view bytes, Readers readers) const {
  const bool owner_only = readers == Readers::OwnerOnly;
  int fd = TL_TRY(open_entry(static_cast<int>(handle_), name, O_WRONLY | O_CREAT, owner_only ? 0600 : 0644));
  Result<void> r;
  if (owner_only && ::fchmod(fd, 0600) != 0) r = fail_os(errno);
  if (r && ::ftruncate(fd, 0) != 0) r = fail_os(errno);
  if (r) r = write_all_fd(fd, bytes);
  ::close(fd);
  return r;
}

Result<void> Folder::replace_file(std::string_view name, std::string_view bytes, Readers readers) const {
  TL_TRY(check_name(name));
  const bool owner_only = readers == Readers::OwnerOnly;
  const int dir = static_cast<int>(handle_);
  const std::string target(name);
  const std::string tmp = temporary_name(name);
  // A leftover of an earlier run (or anything put there) goes first; the
  // new one is made afresh, never opened through what was there.
  (void)::unlinkat(dir, tmp.c_str(), 0);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only ? 0600 : 0644);
  // What stays in the way (a folder) stops only the rename, not the write.
  if (fd < 0) return write_file(name, bytes, readers);
  auto r = write_all_fd(fd, bytes);
  if (r && owner_only && ::fchmod(fd, 0600) != 0) r = fail_os(errno);
  if (r && owner_only && ::fsync(fd) != 0) r = fail_os(errno);
  ::close(fd);
  if (r && ::renameat(dir, tmp.c_str(), dir, target.c_str()) != 0) r = fail_os(errno);
  if (!r) (void)::unlinkat(dir, tmp.c_str(), 0);
  return r;
}

Result<std::string> Folder::read_file(std::string_view name) const {
  int fd = TL_TRY(open_entry(static_cast<int>(handle_), name, O_RDONLY));
  auto out = read_all_fd(fd);
  ::close(fd);
  return out;
}

Result<void> Folder::remove_file(std::string_view name) const {
  TL_TRY(check_name(name));
  if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0) return fail_os(errno);
  return {};
}

bool Folder::file_exists(std::string_view name) const {
  if (!check_name(name)) return false;
  const int dir = static_cast<int>(handle_);
  struct stat st;
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && readable_owner(dir, st.st_uid);
}

Result<OutputFile> Folder::create_truncate(std::string_view name) const {
  int fd = TL_TRY(open_entry(static_cast<int>(handle_), name, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    return fail_os(err);
  }
  return OutputFile(fd);
}

void write_stderr(std::string_view bytes) { write_all_ignoring(STDERR_FILENO, bytes); }
void write_stdout(std::string_view bytes) { write_all_ignoring(STDOUT_FILENO, bytes); }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<fs::path> folder_of(const fs::path& file) {
  std::string s = file.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const fs::path p(s);
  if (p.empty() || p.relative_path().empty()) return std::nullopt;
  return p.parent_path();
}

}  // namespace tarnlink::platform
