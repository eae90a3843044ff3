// A stand-in for netsh, route or powershell in the Windows tests (put into
// the system folder of a wine prefix): appends the words it was started
// with, joined by blanks, as one line to the file TARNLINK_RECORD_FILE
// names, and succeeds.
#include <windows.h>

#include <string>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  std::string line;
  const auto words = tarnlink::platform::command_line_words(argc, argv).value();
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  line += '\n';
  wchar_t path[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(L"TARNLINK_RECORD_FILE", path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
  return ok ? 0 : 1;
}
