// Files and folders, as the rest of the program needs them.
//
// Every operation works on the named file itself and never follows a
// symbolic link in the last component: a link is neither read through nor
// written through (it is treated as unreadable), and deleting it deletes the
// link. Files are written in place (create or truncate, then write all
// bytes) unless the atomic variant is asked for.
//
// Operations return `Result<T>`, an OS failure carrying its error code; the
// questions (`file_exists`, `is_regular_file`) answer `bool`.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Creates or truncates the file and writes all bytes.
Result<void> write_file(const fs::path& path, std::string_view bytes);
// Writes to a temporary file in the same folder, flushes it and renames it
// over `path`, so a reader sees either the old or the new content. With
// owner_only the file is readable and writable by its owner alone.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, bool owner_only);
// Reads the whole file as bytes.
Result<std::string> read_file(const fs::path& path);
// Deletes a file (a link is deleted, not its target).
Result<void> remove_file(const fs::path& path);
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

// A folder opened once, whose files are then reached relative to the open
// folder and never through its path again: a folder that is renamed away
// and replaced by a link after it was opened keeps receiving every write and
// delete itself. The folder is refused when it is a symbolic link (on
// Windows any reparse point, a junction included). Names are single
// components; a file that is a link, or a regular file with more than one
// name (a hard link), is neither read nor written. For a folder the user
// controls and an elevated process that writes to it.
class Folder {
 public:
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder(Folder&& o) noexcept : handle_(o.handle_), path_(std::move(o.path_)) { o.handle_ = -1; }
  Folder& operator=(Folder&& o) noexcept;
  ~Folder();

  // Opens the folder; the empty path is the current folder.
  static Result<Folder> open(const fs::path& path);
  // The path it was opened by, for messages.
  const fs::path& path() const { return path_; }

  // Creates or truncates the file and writes all bytes in place.
  Result<void> write_file(std::string_view name, std::string_view bytes) const;
  // Replaces the file whole: the bytes go to "<name>.tmp", which is then
  // renamed over the file, so a reader sees the old or the new content.
  // Where a reader's open stops the rename (Windows sharing), the file is
  // written in place instead.
  Result<void> replace_file(std::string_view name, std::string_view bytes) const;
  Result<std::string> read_file(std::string_view name) const;
  // Deletes the file (a link is deleted, not its target).
  Result<void> remove_file(std::string_view name) const;
  // True when the entry's own metadata can be read.
  bool file_exists(std::string_view name) const;
  // Creates or truncates the file for appending; other processes may still
  // read, write and delete it.
  Result<OutputFile> create_truncate(std::string_view name) const;

 private:
  Folder(intptr_t h, fs::path path) : handle_(h), path_(std::move(path)) {}
  intptr_t handle_ = -1;
  fs::path path_;
};

// Writes all bytes to standard error / standard output, ignoring failures.
void write_stderr(std::string_view bytes);
void write_stdout(std::string_view bytes);
bool stderr_is_terminal();

}  // namespace tarnlink::platform
