// Windows tests: a folder and everything in it removed by exact names
// (the extended-length form), so that names the system's rules would
// change, a trailing blank or dot, are reached too.
#pragma once

#include <string>

#include <windows.h>

namespace tarnlink::testing {

inline void remove_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW((L"\\\\?\\" + dir + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        remove_tree(path);
      } else {
        ::DeleteFileW((L"\\\\?\\" + path).c_str());
      }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  ::RemoveDirectoryW((L"\\\\?\\" + dir).c_str());
}

}  // namespace tarnlink::testing
