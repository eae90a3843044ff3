#include <gtest/gtest.h>

#include <windows.h>

#include "log/log.hpp"

namespace tarnlink::log {
namespace {

// Colour on a Windows console needs virtual-terminal processing, which the
// logger turns on for the console it writes to; a classic console would
// otherwise show the escape sequences as text.
TEST(LogConsole, ColourTurnsOnTerminalProcessing) {
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  // Under a test runner the process may have a console without a screen
  // (wine's, when the output goes to pipes): a fresh one is made.
  if (console == INVALID_HANDLE_VALUE && (::FreeConsole(), ::AllocConsole())) {
    console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  }
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no console to be had";
  DWORD mode = 0;
  ASSERT_TRUE(::GetConsoleMode(console, &mode));
  ASSERT_TRUE(::SetConsoleMode(console, mode & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING}));

  HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, console));
  init(Filter::parse("off"), Style::Auto, std::nullopt);
  DWORD after = 0;
  EXPECT_TRUE(::GetConsoleMode(console, &after));
  EXPECT_NE(after & ENABLE_VIRTUAL_TERMINAL_PROCESSING, 0u);

  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  init(Filter::parse("off"), Style::Never, std::nullopt);
  ::SetConsoleMode(console, mode);
  ::CloseHandle(console);
}

}  // namespace
}  // namespace tarnlink::log
