#include "platform/fs.hpp"

#include <random>
#include <vector>

#include "platform/win32.hpp"

#include <sddl.h>

namespace tarnlink::platform {

namespace {

using win::Handle;

Result<void> write_all_handle(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return win::fail_last();
    bytes.remove_prefix(written);
  }
  return {};
}

// Opens the file itself, never what a link (reparse point) in the last
// component points to; a link is refused.
Result<Handle> open_no_follow(const fs::path& path, DWORD access, DWORD share, DWORD disposition,
                              SECURITY_ATTRIBUTES* sa = nullptr) {
  Handle h(::CreateFileW(path.c_str(), access, share, sa, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::fail_last();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::fail_last();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(Error::os(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()), "is a symbolic link"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return win::fail_win(ERROR_ACCESS_DENIED);
  return h;
}

// The calling user's SID in text form ("S-1-5-21-..."), or nothing with the
// failing call's error code in `error` (taken at the call: later calls may
// overwrite the thread's last error).
std::wstring current_user_sid(DWORD& error) {
  win::Handle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.out())) {
    error = ::GetLastError();
    return {};
  }
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size) && size == 0) {
    error = ::GetLastError();
    return {};
  }
  std::vector<uint8_t> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    error = ::GetLastError();
    return {};
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    error = ::GetLastError();
    return {};
  }
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

// A security descriptor that lets only the user who runs the program (and
// the system) in, for files that hold secrets.
class OwnerOnly {
 public:
  OwnerOnly() {
    std::wstring user = current_user_sid(error_);
    if (user.empty()) return;
    std::wstring sddl = L"D:P(A;;FA;;;" + user + L")(A;;FA;;;SY)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      error_ = ::GetLastError();
      return;
    }
    error_ = ERROR_SUCCESS;
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = sd_;
    sa_.bInheritHandle = FALSE;
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return ok() ? &sa_ : nullptr; }
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // The error of the call that failed to make the descriptor.
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
  DWORD error_ = ERROR_INVALID_FUNCTION;
};

HANDLE std_handle(DWORD which) { return ::GetStdHandle(which); }

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// A console gets UTF-16 so the text shows right whatever its code page; a
// file or pipe gets the bytes as they are.
void write_std(DWORD which, std::string_view bytes) {
  HANDLE h = std_handle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (is_console(h)) {
    std::wstring w = win::widen(bytes);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD written = 0;
      if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(std::min<size_t>(rest.size(), 8192)), &written,
                           nullptr) ||
          written == 0)
        return;
      rest.remove_prefix(written);
    }
    return;
  }
  (void)write_all_handle(h, bytes);
}

}  // namespace

Result<void> write_file(const fs::path& path, std::string_view bytes) {
  auto h = TL_TRY(open_no_follow(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return write_all_handle(h.get(), bytes);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, bool owner_only) {
  std::random_device rd;
  fs::path tmp = path;
  tmp += fmt::format(".{:08x}.tmp", rd());
  OwnerOnly owner;
  if (owner_only && !owner.ok()) return win::fail_win(owner.error());
  Result<void> r;
  {
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, owner_only ? owner.get() : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return win::fail_last();
    r = write_all_handle(h.get(), bytes);
    if (r && !::FlushFileBuffers(h.get())) r = win::fail_last();
  }
  if (r && !::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    r = win::fail_last();
  if (!r) ::DeleteFileW(tmp.c_str());
  return r;
}

Result<std::string> read_file(const fs::path& path) {
  auto h = TL_TRY(open_no_follow(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 OPEN_EXISTING));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return win::fail_last();
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Result<void> remove_file(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) return win::fail_last();
  return {};
}

bool file_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<OutputFile> OutputFile::create_truncate(const fs::path& path) {
  auto h = TL_TRY(open_no_follow(path, FILE_APPEND_DATA | FILE_WRITE_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return OutputFile(reinterpret_cast<intptr_t>(h.release()));
}

void OutputFile::write_all(std::string_view bytes) {
  if (handle_ != -1) (void)write_all_handle(reinterpret_cast<HANDLE>(handle_), bytes);
}

bool OutputFile::is_terminal() const { return handle_ != -1 && is_console(reinterpret_cast<HANDLE>(handle_)); }

void write_stderr(std::string_view bytes) { write_std(STD_ERROR_HANDLE, bytes); }
void write_stdout(std::string_view bytes) { write_std(STD_OUTPUT_HANDLE, bytes); }
bool stderr_is_terminal() { return is_console(std_handle(STD_ERROR_HANDLE)); }

}  // namespace tarnlink::platform
