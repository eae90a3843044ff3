// Files and folders, as the rest of the program needs them.
//
// Every operation works on the named file itself and never follows a
// symbolic link in the last component: a link is neither read through nor
// written through (it is treated as unreadable), and deleting it deletes the
// link. Files are written in place (create or truncate, then write all
// bytes) unless a Folder is asked to replace them whole.
//
// Operations return `Result<T>`, an OS failure carrying its error code; the
// questions (`file_exists`, `is_regular_file`) answer `bool`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace tarnlink::platform {

namespace fs = std::filesystem;

// Paths to and from UTF-8, the program's text. On Windows the conversion is
// to and from UTF-16 directly: the ANSI code page, which cannot show every
// user's folder names, is never involved.
inline fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}
inline std::string path_to_utf8(const fs::path& path) {
  std::u8string u = path.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Creates or truncates the file and writes all bytes. For the program's
// own files in folders the user may write, use a Folder instead.
Result<void> write_file(const fs::path& path, std::string_view bytes);
// Reads the whole file as bytes.
Result<std::string> read_file(const fs::path& path);
// True when the file's own metadata can be read.
bool file_exists(const fs::path& path);
// True for an existing regular file (a link is followed here).
bool is_regular_file(const fs::path& path);
// Creates the folder with every missing parent; an existing one is fine.
inline Result<void> create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(Error::os(ec));
  return {};
}

// The folder a file's path names it in, as the system finds the file: the
// path without its last name (trailing separators name none). A bare name
// gives the empty path, the current folder; a root or an empty path gives
// none. On Windows the roots are those Folder::open takes, and a drive
// named alone ("X:cfg.conf") gives the drive's current folder ("X:").
std::optional<fs::path> folder_of(const fs::path& file);

class Folder;

// An open file that is written to (a log file).
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  OutputFile(OutputFile&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  OutputFile& operator=(OutputFile&& o) noexcept;
  ~OutputFile();

  // Creates or truncates the file for writing; other processes may still
  // read, write and delete it.
  static Result<OutputFile> create_truncate(const fs::path& path);
  // Writes all bytes; failures are dropped (log output).
  void write_all(std::string_view bytes);
  bool is_terminal() const;

 private:
  friend class Folder;
  explicit OutputFile(intptr_t h) : handle_(h) {}
  intptr_t handle_ = -1;
};

// Who may read a file that a Folder creates.
enum class Readers {
  Anyone,     // the folder's usual rights
  OwnerOnly,  // the user who runs the program (and on Windows the system)
};

// A folder opened once, whose files are then reached relative to the open
// folder and never through its path again: a folder that is renamed away
// and replaced by a link after it was opened keeps receiving every write and
// delete itself. For folders the user controls and an elevated process that
// writes to them.
//
// A folder is reached from one of the folders the system names for the user
// (the known folders: the temporary folder and the local and roaming
// application-data folders, on Linux $TMPDIR, $XDG_DATA_HOME and
// $XDG_CONFIG_HOME or their defaults). The known folder is opened by its
// path, links in it followed: it and the folders above it are the
// system's, and may be links (a profile moved with a junction, /home as a
// link). Below it every folder is opened relative to the one before and
// refused when it is a symbolic link (on Windows a junction or another
// name-surrogate reparse point; a cloud-file placeholder is no link). A
// refused folder fails with "the folder <path> is a symbolic link" (on
// Windows "... is a junction or symbolic link"); any other failure is the
// system's error as it is, for the caller to put under its own context.
//
// On Linux the owner and mode of each folder below the known folder (or
// the root) count too. Another user is an owner that is neither the
// effective user nor root: for a program that runs as root, every owner but
// root.
// - A folder that group or others may write in is refused with "the folder
//   <path> is writable by other users", unless it has the sticky bit (a
//   shared temporary folder, where each user's entries are that user's).
// - Below a known folder (open_below, find_below) a folder of another user
//   (one made first in a shared temporary folder) is refused with "the
//   folder <path> is owned by another user". On a path from outside (open)
//   one is taken when only its owner may write in it: the folder of the
//   user who made it, as a GUI run by an ordinary user names its helper
//   folder to a helper that runs as root.
// - Folders are made for their owner alone (0700).
//
// Names of files are single components; a file that is a link, or a
// regular file with more than one name (a hard link), is neither read nor
// written. On Linux a file of another user's is never written into ("is
// owned by another user"; replace_file puts a file of our own in its
// place), and is read, or found by file_exists, only when that user owns
// the folder: in a shared folder other users' files are not there for us.
class Folder {
 public:
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  ~Folder();

  // What opening a folder below a known folder does with one that is missing.
  enum class IfMissing { Fail, Create };

  // Opens the folder `relative` (folder names, "." skipped, ".." refused)
  // below the known folder `known`; with IfMissing::Create the known folder
  // and every missing folder below it are created first.
  static Result<Folder> open_below(const fs::path& known, const fs::path& relative, IfMissing if_missing);
  // The same without creating anything: none when a folder on the way
  // does not exist.
  static Result<std::optional<Folder>> find_below(const fs::path& known, const fs::path& relative);
  // Opens an existing folder named by a path from outside the program (the
  // GUI's helper folder; relative to the current folder when not absolute;
  // "." and ".." taken lexically). It is walked from the deepest folder on
  // its path that is a known folder (compared as the same folder, however
  // the path spells it); a path under no known folder is walked from its
  // root, so that no folder on it may be a link. A link that leads there
  // from below another known folder on the path is a link below a known
  // folder and refused; only the links on the known folders' own paths
  // pass. On Windows the path is made full by the system's own rules, as
  // the folder that files are opened in ("<path>\<name>", so its last name
  // keeps trailing blanks and dots as an inner name does; "X:" is the
  // drive's current folder), and its root split off the result: a drive
  // ("X:\"), a share ("\\server\share\"), or behind "\\?\" or "\\.\" a
  // drive or "UNC\server\share\"; the extended-length form ("\\?\") is
  // taken literally, as the system takes it. Any other root (a device, a
  // volume name), the NT prefix ("\??\"), a stream name, and a "." or ".."
  // the system would not resolve or leaves as a name fail with "cannot open
  // the folder <path> as it is named: <why>".
  static Result<Folder> open(const fs::path& path);

  // The path it was opened by, for messages.
  const fs::path& path() const { return path_; }

  // The name that replace_file writes before it renames.
  static std::string temporary_name(std::string_view name) { return std::string(name) + ".tmp"; }

  // Creates or truncates the file and writes all bytes in place. A file
  // that is created for OwnerOnly readers gets those rights; on Linux an
  // existing one is changed to them too.
  Result<void> write_file(std::string_view name, std::string_view bytes, Readers readers = Readers::Anyone) const;
  // Replaces the file whole: the bytes go to temporary_name(name), which is
  // then renamed over the file, so a reader sees the old or the new
  // content; for OwnerOnly readers they reach the disk before the rename.
  // Whatever is found at the temporary name is removed first; where it
  // cannot be (a folder), or on Windows where a reader's open stops the
  // rename (sharing), the file is written in place instead.
  Result<void> replace_file(std::string_view name, std::string_view bytes, Readers readers = Readers::Anyone) const;
  Result<std::string> read_file(std::string_view name) const;
  // Deletes the file (a link is deleted, not its target).
  Result<void> remove_file(std::string_view name) const;
  // True when the entry's own metadata can be read (on Linux, of an entry
  // whose owner's files are read, as above).
  bool file_exists(std::string_view name) const;
  // Creates or truncates the file for appending; other processes may still
  // read, write and delete it.
  Result<OutputFile> create_truncate(std::string_view name) const;

 private:
  Folder(intptr_t h, fs::path path) : handle_(h), path_(std::move(path)) {}
  static Result<Folder> walk(Folder start, const fs::path& relative, bool create, bool from_outside, bool* missing);
  intptr_t handle_ = -1;
  fs::path path_;
};

// Writes all bytes to standard error / standard output, ignoring failures.
void write_stderr(std::string_view bytes);
void write_stdout(std::string_view bytes);
bool stderr_is_terminal();

}  // namespace tarnlink::platform
