#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <windows.h>

#include "support/session_end_window.hpp"

namespace tarnlink::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A hidden window that cannot be made is reported as such, the handler
// serves the console's events without it, and the next install makes it.
TEST(ConsoleStop, AWindowThatCannotBeMadeKeepsTheHandlerAndIsMadeLater) {
  if (tarnlink::testing::session_end_window() != nullptr) GTEST_SKIP() << "this process has made its window already";
  StopFlag flag;
  {
    tarnlink::testing::WindowsRefused refused;
    ASSERT_TRUE(refused.active());
    auto installed = install_console_stop(flag, milliseconds(400));
    ASSERT_TRUE(installed) << installed.error().chain();
    ASSERT_TRUE(installed->session_end_window_error);
    EXPECT_EQ(installed->session_end_window_error->message(), "creating the hidden window");
    EXPECT_EQ(installed->session_end_window_error->code().value(), ERROR_NOT_ENOUGH_MEMORY);
  }
  EXPECT_EQ(tarnlink::testing::session_end_window(), nullptr);
  deliver_console_event(ConsoleEvent::Interrupt);
  EXPECT_TRUE(flag.is_set());

  StopFlag second;
  auto installed = install_console_stop(second, milliseconds(400));
  ASSERT_TRUE(installed) << installed.error().chain();
  EXPECT_FALSE(installed->session_end_window_error) << installed->session_end_window_error->chain();
  HWND window = tarnlink::testing::session_end_window();
  ASSERT_NE(window, nullptr);
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(second.is_set());
}

// Close, log-off and shut-down wait until the program reports its network
// state rolled back, and no longer than the bound; Ctrl-C does not wait.
TEST(ConsoleStop, CloseWaitsBoundedForTheRollback) {
  StopFlag flag;
  ASSERT_TRUE(install_console_stop(flag, milliseconds(400)));

  auto t0 = Clock::now();
  deliver_console_event(ConsoleEvent::Interrupt);
  EXPECT_TRUE(flag.is_set());
  EXPECT_LT(Clock::now() - t0, milliseconds(300));

  // Nobody reports: the handler gives up after the bound.
  t0 = Clock::now();
  deliver_console_event(ConsoleEvent::Close);
  auto waited = Clock::now() - t0;
  EXPECT_GE(waited, milliseconds(350));
  EXPECT_LT(waited, milliseconds(5000));

  // A rollback that finishes releases the handler at once.
  StopFlag second;
  ASSERT_TRUE(install_console_stop(second, milliseconds(20000)));
  auto handler = std::async(std::launch::async, [] { deliver_console_event(ConsoleEvent::Shutdown); });
  while (!second.is_set()) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(handler.wait_for(milliseconds(100)), std::future_status::timeout);
  console_stop_finished();
  EXPECT_EQ(handler.wait_for(milliseconds(5000)), std::future_status::ready);
}

// A program that has loaded user32 gets no console event at log-off or
// shut-down, only window messages: the hidden window agrees to the query
// without stopping anything, and an ending session sets the flag and is
// answered only once the roll-back is reported, or after the bound.
TEST(ConsoleStop, SessionEndReachesAHiddenWindow) {
  StopFlag flag;
  ASSERT_TRUE(install_console_stop(flag, milliseconds(20000)));
  HWND window = tarnlink::testing::session_end_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));

  EXPECT_TRUE(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  // A log-off that another program cancelled.
  ::SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_FALSE(flag.is_set());

  auto answer = std::async(std::launch::async, [window] { ::SendMessageW(window, WM_ENDSESSION, TRUE, 0); });
  for (int i = 0; i < 1000 && !flag.is_set(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(flag.is_set());
  EXPECT_EQ(answer.wait_for(milliseconds(100)), std::future_status::timeout);
  console_stop_finished();
  EXPECT_EQ(answer.wait_for(milliseconds(5000)), std::future_status::ready);

  // Nobody reports: the answer comes after the bound.
  StopFlag second;
  ASSERT_TRUE(install_console_stop(second, milliseconds(400)));
  auto t0 = Clock::now();
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(second.is_set());
  EXPECT_GE(Clock::now() - t0, milliseconds(350));
}

}  // namespace
}  // namespace tarnlink::platform
