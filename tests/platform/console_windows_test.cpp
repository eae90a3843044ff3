#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tarnlink::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace tarnlink::platform
