// Helpers shared by the Windows files of the platform layer (only they
// include this header): UTF-8 <-> UTF-16 at the boundary, Windows error
// codes as program errors, and handles closed at the end of a scope.
// `error` turns a Windows error code into the program's `Error`; the
// conversions fail only where asked to.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnlink::platform::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD. The ANSI code
// page is never involved.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// UTF-16 to UTF-8 for text that must come back as it was (a path from
// outside): an unpaired surrogate, which has no UTF-8 form, fails instead.
Result<std::string> narrow_exact(std::wstring_view utf16);

// The system's text for a Windows error code (FormatMessageW, in UTF-8,
// without the trailing line break).
std::string error_text(DWORD code);
// An error carrying the Windows code (system category) and its text.
Error error(DWORD code);
inline std::unexpected<Error> fail_win(DWORD code) { return fail(error(code)); }
inline std::unexpected<Error> fail_last() { return fail(error(::GetLastError())); }

// A handle closed with CloseHandle at the end of a scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// The Windows system folder (System32), without a trailing separator.
Result<std::filesystem::path> system_folder();

// Winsock is started once per process on first use.
Result<void> ensure_winsock();

}  // namespace tarnlink::platform::win
