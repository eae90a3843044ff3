// Windows tests: this process's hidden window that learns of log-off and
// shut-down (the console facility's), found as the system would address it,
// and a process that cannot make it.
#pragma once

#include <string>

#include <windows.h>

#include "platform/console.hpp"
#include "support/import_standin.hpp"

namespace tarnlink::testing {

inline HWND session_end_window() {
  struct Search {
    std::wstring class_name;
    HWND found = nullptr;
  } search{std::wstring(platform::kSessionEndWindowClass.begin(), platform::kSessionEndWindowClass.end())};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        wchar_t name[64] = {};
        ::GetClassNameW(window, name, 64);
        if (pid != ::GetCurrentProcessId() || s->class_name != name) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// While it lives, no window can be made in this process: CreateWindowExW
// fails as on a system out of resources.
class WindowsRefused {
 public:
  bool active() const { return standin_.active(); }

 private:
  static HWND WINAPI refuse(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  ImportStandIn standin_{"user32.dll", "CreateWindowExW", reinterpret_cast<void*>(&refuse)};
};

}  // namespace tarnlink::testing
