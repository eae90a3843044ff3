// Windows tests: this process's hidden window that learns of log-off and
// shut-down (the console facility's), found as the system would address it.
#pragma once

#include <string>

#include <windows.h>

#include "platform/console.hpp"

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

}  // namespace tarnlink::testing
