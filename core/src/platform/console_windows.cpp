#include "platform/console.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/win32.hpp"

namespace tarnlink::platform {

namespace {

std::mutex g_mutex;
std::condition_variable g_finished_cv;
std::optional<StopFlag> g_flag;
std::chrono::milliseconds g_wait = kConsoleStopWait;
bool g_finished = false;

void handle(ConsoleEvent event) {
  std::unique_lock lock(g_mutex);
  if (g_flag) g_flag->set();
  bool ends_process = event == ConsoleEvent::Close || event == ConsoleEvent::Logoff || event == ConsoleEvent::Shutdown;
  if (!ends_process || !g_flag) return;
  g_finished_cv.wait_for(lock, g_wait, [] { return g_finished; });
}

// The system calls this on a thread of its own for every event.
BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: handle(ConsoleEvent::Interrupt); return TRUE;
    case CTRL_BREAK_EVENT: handle(ConsoleEvent::Break); return TRUE;
    case CTRL_CLOSE_EVENT: handle(ConsoleEvent::Close); return TRUE;
    case CTRL_LOGOFF_EVENT: handle(ConsoleEvent::Logoff); return TRUE;
    case CTRL_SHUTDOWN_EVENT: handle(ConsoleEvent::Shutdown); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

Result<void> install_console_stop(StopFlag flag, std::chrono::milliseconds close_wait) {
  std::lock_guard lock(g_mutex);
  if (!g_flag && !::SetConsoleCtrlHandler(on_console_event, TRUE)) return win::fail_last();
  g_flag = std::move(flag);
  g_wait = close_wait;
  g_finished = false;
  return {};
}

void console_stop_finished() {
  {
    std::lock_guard lock(g_mutex);
    g_finished = true;
  }
  g_finished_cv.notify_all();
}

void deliver_console_event(ConsoleEvent event) { handle(event); }

bool enable_console_colour() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  // Consoles before Windows 10 refuse the mode and would show the escape
  // sequences as text.
  return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace tarnlink::platform
