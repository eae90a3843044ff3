#include "platform/system.hpp"

#include <vector>

#include "platform/win32.hpp"

namespace tarnlink::platform {

std::optional<std::string> get_env(const char* name) {
  std::wstring wname = win::widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// GetTempPath2W (a per-user folder, also for SYSTEM) is looked up at run
// time: older systems have only GetTempPathW. Where it names nothing (TMP
// or TEMP longer than a path may be), the temporary folder fails: the
// Windows folder's Temp, where every user may make folders, is no
// substitute. Either call answers the length it needs when the buffer is
// too small, which is no length of what it wrote.
Result<std::filesystem::path> temp_dir() {
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  FARPROC newer = k32 != nullptr ? ::GetProcAddress(k32, "GetTempPath2W") : nullptr;
  constexpr DWORD kSize = MAX_PATH + 2;
  wchar_t buf[kSize];
  const DWORD n = newer != nullptr ? reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(newer))(kSize, buf)
                                   : ::GetTempPathW(kSize, buf);
  if (n == 0 || n >= kSize) {
    const DWORD err = n == 0 ? ::GetLastError() : ERROR_FILENAME_EXCED_RANGE;
    return fail(win::error(err != ERROR_SUCCESS ? err : ERROR_PATH_NOT_FOUND).context("cannot name the temporary folder"));
  }
  std::wstring s(buf, n);
  while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
  return std::filesystem::path(s);
}

Result<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::fail_last();
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return win::fail_win(ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarnlink::platform
