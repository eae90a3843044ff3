/*
 * Implements the Windows helpers: UTF-8/UTF-16 conversion, error text from FormatMessageW, the
 * system folder lookup and a one-time Winsock start. Both narrowing functions share `to_utf8`,
 * which sizes the output with a first call and fills it with a second; `error` builds on
 * `error_text`, which uses `narrow`.
 */
#include "platform/win32.hpp"

#include <mutex>

namespace tarnlink::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures; if it fails, n is 0 and the result is empty.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

namespace {

// UTF-16 to UTF-8 under the given flags into `out`; false when the system
// refuses the text.
bool to_utf8(std::wstring_view utf16, DWORD flags, std::string& out) {
  out.clear();
  if (utf16.empty()) return true;
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  // A size of 0 means the system refused the text, for example an unpaired surrogate under
  // WC_ERR_INVALID_CHARS, and GetLastError then holds the reason.
  if (n == 0) return false;
  out.resize(static_cast<size_t>(n));
  return ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), n, nullptr, nullptr) != 0;
}

}  // namespace

std::string narrow(std::wstring_view utf16) {
  std::string out;
  // Without flags the system substitutes for invalid text, so the outcome is not checked.
  to_utf8(utf16, 0, out);
  return out;
}

Result<std::string> narrow_exact(std::wstring_view utf16) {
  std::string out;
  if (!to_utf8(utf16, WC_ERR_INVALID_CHARS, out)) return fail_last();
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    text = narrow(std::wstring_view(buf, n));
    // Trailing dots, blanks and CR/LF are trimmed, so "text.\r\n" becomes "text".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
      text.pop_back();
  }
  if (buf != nullptr) ::LocalFree(buf);
  if (text.empty()) text = fmt::format("Windows error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

Error error(DWORD code) {
  return Error::os(std::error_code(static_cast<int>(code), std::system_category()), error_text(code));
}

Result<std::filesystem::path> system_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  // A result above MAX_PATH means the buffer was too small and is the size that was needed.
  if (n == 0 || n > MAX_PATH) return fail_last();
  return std::filesystem::path(std::wstring(buf, n));
}

Result<void> ensure_winsock() {
  static std::once_flag once;
  static int rc = 0;
  // WSAStartup runs once; every later call reports that first result, so a failed start is never
  // retried.
  std::call_once(once, [] {
    WSADATA data;
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return fail_win(static_cast<DWORD>(rc));
  return {};
}

}  // namespace tarnlink::platform::win
