#include "platform/fs.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "base/debug.hpp"

#include "platform/folder_walk.hpp"
#include "platform/win32.hpp"

#include <sddl.h>
#include <winternl.h>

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

// True when the open object is a link: a reparse point whose tag stands
// for another name (a junction, a symbolic link). Other reparse points, a
// cloud-file placeholder among them, are the object itself. A tag that
// cannot be read counts as a link.
bool is_link(HANDLE h, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
}

Error link_error(std::string message) {
  return Error::os(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()), std::move(message));
}

// Opens the file itself, never what a link in the last component points
// to; a link is refused.
Result<Handle> open_no_follow(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  Handle h(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return win::fail_last();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::fail_last();
  if (is_link(h.get(), info.dwFileAttributes)) return fail(link_error("is a symbolic link"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return win::fail_win(ERROR_ACCESS_DENIED);
  return h;
}

Result<std::string> read_all_handle(HANDLE h) {
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) return win::fail_last();
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

// What a Folder reaches its files with: the native calls that open and
// rename relative to an open folder handle (the Win32 calls take whole
// paths only). Declared here from their documentation and looked up in
// ntdll, which every process has loaded.
namespace nt {

constexpr ULONG kOpen = 1;      // FILE_OPEN
constexpr ULONG kCreate = 2;    // FILE_CREATE
constexpr ULONG kOpenIf = 3;    // FILE_OPEN_IF
constexpr ULONG kDirectory = 0x1;              // FILE_DIRECTORY_FILE
constexpr ULONG kSynchronousIo = 0x20;         // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectory = 0x40;          // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenReparsePoint = 0x200000;  // FILE_OPEN_REPARSE_POINT
constexpr ULONG kCaseInsensitive = 0x40;       // OBJ_CASE_INSENSITIVE
constexpr int kRenameInformation = 10;         // FileRenameInformation
constexpr int kRenameInformationEx = 65;       // FileRenameInformationEx
constexpr ULONG kRenameReplaceIfExists = 0x1;  // FILE_RENAME_REPLACE_IF_EXISTS
constexpr ULONG kRenamePosixSemantics = 0x2;   // FILE_RENAME_POSIX_SEMANTICS

// FILE_RENAME_INFORMATION; the first member is ReplaceIfExists (a BOOLEAN)
// for FileRenameInformation and Flags for FileRenameInformationEx.
struct RenameInformation {
  ULONG flags;
  HANDLE root_directory;
  ULONG file_name_length;  // in bytes
  WCHAR file_name[1];
};

using CreateFileFn = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, LARGE_INTEGER*,
                                      ULONG, ULONG, ULONG, ULONG, void*, ULONG);
using SetInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
using StatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

struct Calls {
  CreateFileFn create_file = nullptr;
  SetInformationFileFn set_information_file = nullptr;
  StatusToDosErrorFn status_to_dos_error = nullptr;
};

const Calls& calls() {
  static const Calls c = [] {
    Calls out;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return out;
    out.create_file = reinterpret_cast<CreateFileFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
    out.set_information_file = reinterpret_cast<SetInformationFileFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSetInformationFile")));
    out.status_to_dos_error = reinterpret_cast<StatusToDosErrorFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    return out;
  }();
  return c;
}

std::unexpected<Error> fail_status(NTSTATUS status) {
  const auto& c = calls();
  return win::fail_win(c.status_to_dos_error != nullptr ? c.status_to_dos_error(status) : ERROR_GEN_FAILURE);
}

// Opens `name` in the folder `dir`; a link (reparse point) in its place is
// opened itself, never followed. What it creates gets `security`, if given.
Result<Handle> open_relative(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                             ULONG options, PSECURITY_DESCRIPTOR security = nullptr) {
  const auto& c = calls();
  if (c.create_file == nullptr) return win::fail_win(ERROR_PROC_NOT_FOUND);
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.data());
  us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = dir;
  oa.ObjectName = &us;
  oa.Attributes = kCaseInsensitive;
  oa.SecurityDescriptor = security;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = c.create_file(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                              options | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
  if (st < 0) return fail_status(st);
  return Handle(h);
}

// Renames the open file `h` to `name` in the folder `dir`, replacing a file
// of that name. POSIX semantics (Windows 10 1709 and later) also replace a
// file that a reader holds open; where they are not offered, the classic
// rename is tried.
Result<void> rename_relative(HANDLE h, HANDLE dir, std::wstring_view name) {
  const auto& c = calls();
  if (c.set_information_file == nullptr) return win::fail_win(ERROR_PROC_NOT_FOUND);
  const size_t bytes = name.size() * sizeof(wchar_t);
  std::vector<uint8_t> buf(offsetof(RenameInformation, file_name) + bytes + sizeof(wchar_t), 0);
  auto* info = reinterpret_cast<RenameInformation*>(buf.data());
  info->root_directory = dir;
  info->file_name_length = static_cast<ULONG>(bytes);
  std::memcpy(info->file_name, name.data(), bytes);
  IO_STATUS_BLOCK io{};
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  NTSTATUS st = c.set_information_file(h, &io, buf.data(), static_cast<ULONG>(buf.size()), kRenameInformationEx);
  if (st >= 0) return {};
  info->flags = 0;
  *reinterpret_cast<BOOLEAN*>(&info->flags) = TRUE;
  st = c.set_information_file(h, &io, buf.data(), static_cast<ULONG>(buf.size()), kRenameInformation);
  if (st < 0) return fail_status(st);
  return {};
}

}  // namespace nt

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A name for an entry of a Folder: one component, never "." or "..", and
// no stream suffix.
Result<std::wstring> entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return fail(Error::msg("not a file name: " + debug_string(name)));
  return win::widen(name);
}

// Only a regular file with a single name passes.
Result<Handle> check_plain(Handle h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::fail_last();
  if (is_link(h.get(), info.dwFileAttributes)) return fail(link_error("is a symbolic link"));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail(Error::msg("is not a regular file"));
  if (info.nNumberOfLinks > 1) return fail(Error::msg("has more than one name (a hard link)"));
  return h;
}

Result<Handle> open_entry(HANDLE dir, std::string_view name, ACCESS_MASK access, ULONG disposition,
                          PSECURITY_DESCRIPTOR security = nullptr) {
  auto wide = TL_TRY(entry_name(name));
  auto h = TL_TRY(nt::open_relative(dir, wide, access | FILE_READ_ATTRIBUTES, kShareAll, disposition, nt::kNonDirectory,
                                    security));
  return check_plain(std::move(h));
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
  }
  ~OwnerOnly() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  PSECURITY_DESCRIPTOR descriptor() const { return ok() ? sd_ : nullptr; }
  bool ok() const { return error_ == ERROR_SUCCESS; }
  // The error of the call that failed to make the descriptor.
  DWORD error() const { return error_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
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
  // A reader that lets writers in (the usual way to read a file that
  // another process rewrites) is let in here too, and never stops a write.
  auto h = TL_TRY(open_no_follow(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, OPEN_ALWAYS));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return write_all_handle(h.get(), bytes);
}

Result<std::string> read_file(const fs::path& path) {
  auto h = TL_TRY(open_no_follow(path, GENERIC_READ, kShareAll, OPEN_EXISTING));
  return read_all_handle(h.get());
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
  auto h = TL_TRY(open_no_follow(path, FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return OutputFile(reinterpret_cast<intptr_t>(h.release()));
}

void OutputFile::write_all(std::string_view bytes) {
  if (handle_ != -1) (void)write_all_handle(reinterpret_cast<HANDLE>(handle_), bytes);
}

bool OutputFile::is_terminal() const { return handle_ != -1 && is_console(reinterpret_cast<HANDLE>(handle_)); }

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    o.handle_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace folder_walk {

const char* const kLinkKind = "junction or symbolic link";

namespace {

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

Failure failure_of(const Error& e) {
  const auto code = e.code();
  if (code.category() == std::system_category() &&
      (code.value() == ERROR_FILE_NOT_FOUND || code.value() == ERROR_PATH_NOT_FOUND))
    return Failure::Missing;
  return Failure::Other;
}

// The identity of an open object: the 64-bit volume serial and 128-bit file
// id where the file system gives them (FileIdInfo, Windows 8 and later; on
// ReFS the 64-bit index is not unique), else the 32-bit serial and 64-bit
// index.
std::optional<Identity> identity_of(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  std::optional<Identity> wide;
  FILE_ID_INFO id{};
  if (::GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
    wide.emplace(Identity{id.VolumeSerialNumber, {}});
    static_assert(sizeof id.FileId.Identifier == sizeof wide->file);
    std::memcpy(wide->file.data(), id.FileId.Identifier, sizeof wide->file);
  }
  return choose_identity(
      wide, identity_of_index(info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow));
}

}  // namespace

std::optional<Identity> identity(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::nullopt;
  return identity_of(h.get(), info);
}

LinkAt link_at(const fs::path& path) {
  Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) || !is_link(h.get(), info.dwFileAttributes)) return {};
  return {true, identity_of(h.get(), info)};
}

namespace {

// The first component of `rest` (up to a backslash), taken off it with its
// separator.
std::wstring_view take_component(std::wstring_view& rest) {
  const size_t end = rest.find(L'\\');
  const std::wstring_view out = rest.substr(0, end);
  rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
  return out;
}

bool is_drive(std::wstring_view c) {
  return c.size() == 2 && c[1] == L':' && ((c[0] >= L'A' && c[0] <= L'Z') || (c[0] >= L'a' && c[0] <= L'z'));
}

bool is_ascii_nocase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
           return lower(x) == lower(y);
         });
}

struct RootSplit {
  std::wstring root;   // with its trailing backslash
  std::wstring exact;  // the same in the extended-length form
  std::wstring_view rest;
};

// The root of a full path with backslashes as separators, in the forms a
// folder can be opened by: "X:\", "\\server\share\", and behind "\\?\" or
// "\\.\" a drive ("X:\") or "UNC\server\share\". A drive named without its
// separator ("\\?\X:", what remains of a file's path in the drive's root
// when its name is taken off) is its root folder. Anything else (another
// device, a volume GUID, a relative path) has none.
std::optional<RootSplit> split_root(std::wstring_view text) {
  constexpr std::wstring_view kExtended = L"\\\\?\\";
  std::wstring prefix;
  std::wstring_view rest = text;
  const bool device = text.starts_with(kExtended) || text.starts_with(L"\\\\.\\");
  if (device) {
    prefix = text.substr(0, 4);
    rest.remove_prefix(4);
    const auto first = take_component(rest);
    if (is_drive(first)) {
      const std::wstring drive = std::wstring(first) + L"\\";
      return RootSplit{prefix + drive, std::wstring(kExtended) + drive, rest};
    }
    if (!is_ascii_nocase(first, L"UNC")) return std::nullopt;
    prefix += std::wstring(first) + L"\\";
  } else if (text.starts_with(L"\\\\")) {
    prefix = L"\\\\";
    rest.remove_prefix(2);
  } else {
    if (text.size() < 3 || !is_drive(text.substr(0, 2)) || text[2] != L'\\') return std::nullopt;
    const std::wstring drive(text.substr(0, 3));
    return RootSplit{drive, std::wstring(kExtended) + drive, text.substr(3)};
  }
  const auto server = take_component(rest);
  const auto share = take_component(rest);
  for (auto name : {server, share}) {
    if (name.empty() || name == L"." || name == L"..") return std::nullopt;
  }
  const std::wstring unc = std::wstring(server) + L"\\" + std::wstring(share) + L"\\";
  return RootSplit{prefix + unc, std::wstring(kExtended) + L"UNC\\" + unc, rest};
}

Result<std::wstring> full_path_name(const std::wstring& text) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return win::fail_last();
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n);
  }
}

}  // namespace

// The extended-length form ("\\?\") is taken literally, as the system takes
// it: its components are names as they stand, so "." and ".." (which the
// system does not resolve there), an empty name and a forward slash are
// refused. Every other spelling is made full by the system's own rules
// (GetFullPathNameW), which are those it opens the path by, and the root is
// split off that. The path is made full as the folder that files are opened
// in, "<path>\<name>": the system strips trailing blanks and dots only off a
// path's last name, so the folder's last name keeps them here as it does
// when a file in it is opened ("gui " stays "gui ", "gui.." becomes
// "gui."), and a bare drive ("X:") is that drive's current folder. A "." or
// ".." that the rules leave as a name ("..." becomes "..") is refused, and
// so is the NT form ("\??\"), which the system passes on unresolved.
Result<FullPath> full_path(const fs::path& path) {
  const std::wstring text = path.empty() ? std::wstring(L".") : path.native();
  const bool literal = text.starts_with(L"\\\\?\\");
  auto refuse = [&](std::string_view why) {
    return failf("cannot open the folder {} as it is named: {}", path_to_utf8(path), why);
  };
  std::wstring full = text;
  if (!literal) {
    std::wstring as_folder = text;
    std::replace(as_folder.begin(), as_folder.end(), L'/', L'\\');
    if (as_folder.starts_with(L"\\??\\")) return refuse("the NT prefix \"\\??\\\" is refused");
    if (is_drive(as_folder)) as_folder += L'.';
    if (!as_folder.ends_with(L'\\')) as_folder += L'\\';
    auto made = full_path_name(as_folder);
    if (!made) return fail(std::move(made.error()).context(fmt::format("making {} a full path", path_to_utf8(path))));
    full = std::move(*made);
  }
  const auto split = split_root(full);
  if (!split) return refuse("not below a drive, a share or a drive's device name");
  FullPath out{fs::path(split->root), fs::path(split->exact), {}};
  std::wstring_view rest = split->rest;
  while (!rest.empty()) {
    const auto name = take_component(rest);
    if (name.empty()) return refuse("an empty folder name");
    if (name.find(L':') != std::wstring_view::npos) return refuse("a stream name (\":\") in it");
    if (literal && (name == L"." || name == L".." || name.find(L'/') != std::wstring_view::npos))
      return refuse("\".\", \"..\" or \"/\" in an extended-length path, which the system takes literally");
    if (name == L"." || name == L"..") return refuse("\".\" or \"..\" left as a folder name by the system's rules");
    out.names.emplace_back(std::wstring(name));
  }
  return out;
}

// Others may still rename or delete the folder: what the handle reaches
// stays the folder that was opened.
Result<intptr_t> open_path(const fs::path& path, Failure& failure) {
  Handle h(::CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) {
    Error e = win::error(::GetLastError());
    failure = failure_of(e);
    return fail(std::move(e));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::fail_last();
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return win::fail_win(ERROR_DIRECTORY);
  return reinterpret_cast<intptr_t>(h.release());
}

Result<intptr_t> open_child(intptr_t parent, const fs::path& name, bool create, Owners, Failure& failure) {
  auto h = nt::open_relative(reinterpret_cast<HANDLE>(parent), name.native(), kFolderAccess, kShareAll,
                             create ? nt::kOpenIf : nt::kOpen, nt::kDirectory);
  if (!h) {
    failure = failure_of(h.error());
    return fail(std::move(h.error()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h->get(), &info)) return win::fail_last();
  if (is_link(h->get(), info.dwFileAttributes)) {
    failure = Failure::Link;
    return fail(link_error("is a junction or symbolic link"));
  }
  return reinterpret_cast<intptr_t>(h->release());
}

}  // namespace folder_walk

std::optional<fs::path> folder_of(const fs::path& file) {
  const std::wstring& text = file.native();
  std::wstring flat = text;
  if (!text.starts_with(L"\\\\?\\")) std::replace(flat.begin(), flat.end(), L'/', L'\\');
  // Trailing separators name no component.
  size_t end = flat.size();
  while (end > 0 && flat[end - 1] == L'\\') --end;
  const std::wstring_view named(flat.data(), end);
  // Where the names below the root start: after a root by the walk's rules,
  // a drive's current folder ("X:") or the current drive's root ("\"); at
  // once in a relative path. A path that starts "\\" but has no root the
  // walk takes has no folder of its own below "\\": what is left is refused
  // by name when the folder is opened.
  const bool unc_like = named.starts_with(L"\\\\");
  size_t root = 0;
  if (auto split = folder_walk::split_root(named)) {
    if (split->rest.empty()) return std::nullopt;
    root = static_cast<size_t>(split->rest.data() - named.data());
  } else if (named.size() >= 2 && folder_walk::is_drive(named.substr(0, 2))) {
    root = 2;
  } else if (unc_like) {
    root = 2;
  } else if (named.starts_with(L"\\")) {
    root = 1;
  }
  if (named.size() <= root) return std::nullopt;
  const size_t last = named.rfind(L'\\');
  if (last != std::wstring_view::npos && last >= root) return fs::path(text.substr(0, last));
  if (unc_like && root == 2) return std::nullopt;
  return fs::path(text.substr(0, root));
}

Result<void> Folder::write_file(std::string_view name, std::string_view bytes, Readers readers) const {
  std::optional<OwnerOnly> owner;
  if (readers == Readers::OwnerOnly && !owner.emplace().ok()) return win::fail_win(owner->error());
  auto h = TL_TRY(open_entry(reinterpret_cast<HANDLE>(handle_), name, GENERIC_WRITE, nt::kOpenIf,
                             owner ? owner->descriptor() : nullptr));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return write_all_handle(h.get(), bytes);
}

Result<void> Folder::replace_file(std::string_view name, std::string_view bytes, Readers readers) const {
  const HANDLE dir = reinterpret_cast<HANDLE>(handle_);
  auto target = TL_TRY(entry_name(name));
  const bool owner_only = readers == Readers::OwnerOnly;
  std::optional<OwnerOnly> owner;
  if (owner_only && !owner.emplace().ok()) return win::fail_win(owner->error());
  const std::string tmp = temporary_name(name);
  // A leftover of an earlier run (or anything put there) goes first; the
  // new one is made afresh, never opened through what was there.
  (void)remove_file(tmp);
  auto h = nt::open_relative(dir, win::widen(tmp), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                             nt::kCreate, nt::kNonDirectory, owner ? owner->descriptor() : nullptr);
  // What stays in the way (a folder) stops only the rename, not the write.
  if (!h) return write_file(name, bytes, readers);
  auto r = write_all_handle(h->get(), bytes);
  if (r && owner_only && !::FlushFileBuffers(h->get())) r = win::fail_last();
  if (r) r = nt::rename_relative(h->get(), dir, target);
  if (r) return {};
  FILE_DISPOSITION_INFO gone{TRUE};
  (void)::SetFileInformationByHandle(h->get(), FileDispositionInfo, &gone, sizeof gone);
  h->reset();
  // A reader that holds the file without letting it be deleted stops the
  // rename but not a write in place, if it lets writers in.
  return write_file(name, bytes, readers);
}

Result<std::string> Folder::read_file(std::string_view name) const {
  auto h = TL_TRY(open_entry(reinterpret_cast<HANDLE>(handle_), name, GENERIC_READ, nt::kOpen));
  return read_all_handle(h.get());
}

Result<void> Folder::remove_file(std::string_view name) const {
  auto wide = TL_TRY(entry_name(name));
  auto h = TL_TRY(nt::open_relative(reinterpret_cast<HANDLE>(handle_), wide, DELETE, kShareAll, nt::kOpen,
                                    nt::kNonDirectory));
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone)) return win::fail_last();
  return {};
}

bool Folder::file_exists(std::string_view name) const {
  auto wide = entry_name(name);
  if (!wide) return false;
  return nt::open_relative(reinterpret_cast<HANDLE>(handle_), *wide, FILE_READ_ATTRIBUTES, kShareAll, nt::kOpen, 0)
      .has_value();
}

Result<OutputFile> Folder::create_truncate(std::string_view name) const {
  auto h = TL_TRY(open_entry(reinterpret_cast<HANDLE>(handle_), name, FILE_APPEND_DATA | FILE_WRITE_DATA, nt::kOpenIf));
  if (!::SetEndOfFile(h.get())) return win::fail_last();
  return OutputFile(reinterpret_cast<intptr_t>(h.release()));
}

void write_stderr(std::string_view bytes) { write_std(STD_ERROR_HANDLE, bytes); }
void write_stdout(std::string_view bytes) { write_std(STD_OUTPUT_HANDLE, bytes); }
bool stderr_is_terminal() { return is_console(std_handle(STD_ERROR_HANDLE)); }

}  // namespace tarnlink::platform
