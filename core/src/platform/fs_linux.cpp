#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(open_error(errno));
  auto r = write_all_fd(fd, bytes);
  ::close(fd);
  return r;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, bool owner_only) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += fmt::format(".{:08x}.tmp", rd());
  mode_t mode = owner_only ? 0600 : 0644;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(open_error(errno));
  auto r = write_all_fd(fd, bytes);
  if (r && owner_only && ::fchmod(fd, 0600) != 0) r = fail_os(errno);
  if (r && ::fsync(fd) != 0) r = fail_os(errno);
  ::close(fd);
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = fail_os(errno);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(open_error(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail_os(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_os(errno);
  return {};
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

void write_stderr(std::string_view bytes) { write_all_ignoring(STDERR_FILENO, bytes); }
void write_stdout(std::string_view bytes) { write_all_ignoring(STDOUT_FILENO, bytes); }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace tarnlink::platform
