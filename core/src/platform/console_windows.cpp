#include "platform/console.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32.hpp"

namespace tarnlink::platform {

namespace {

std::mutex g_mutex;
std::condition_variable g_finished_cv;
std::optional<StopFlag> g_flag;
std::chrono::milliseconds g_wait = kConsoleStopWait;
bool g_finished = false;
bool g_window_started = false;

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

// A process that has loaded user32 (OpenSSL and shell32 do) gets no console
// event at log-off or shut-down; the system asks its top-level windows
// instead. The query is only agreed to: another program may still cancel
// the log-off, and the tunnel should outlive a cancelled one. Once the end
// is certain the answer waits, bounded, for the roll-back, because the
// process may be ended as soon as it returns.
LRESULT CALLBACK on_session_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      if (wparam) handle((lparam & ENDSESSION_LOGOFF) != 0 ? ConsoleEvent::Logoff : ConsoleEvent::Shutdown);
      return 0;
    default: return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// The hidden window and its message loop; the thread lives as long as the
// process. A message-only window would not be asked, so it is a top-level
// window that is never shown.
void session_window_thread(std::promise<Result<void>> created) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  std::wstring class_name = win::widen(kSessionEndWindowClass);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = on_session_message;
  wc.hInstance = instance;
  wc.lpszClassName = class_name.c_str();
  if (::RegisterClassExW(&wc) == 0) {
    created.set_value(fail(win::error(::GetLastError()).context("registering the hidden window's class")));
    return;
  }
  HWND window = ::CreateWindowExW(0, class_name.c_str(), L"tarnlink-cli", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
  if (window == nullptr) {
    DWORD code = ::GetLastError();
    // A later install registers the class again.
    ::UnregisterClassW(class_name.c_str(), instance);
    created.set_value(fail(win::error(code).context("creating the hidden window")));
    return;
  }
  created.set_value({});
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

Result<void> start_session_window() {
  std::promise<Result<void>> created;
  auto result = created.get_future();
  try {
    std::thread(session_window_thread, std::move(created)).detach();
  } catch (const std::system_error& e) {
    return fail(Error::os(e.code()).context("starting the hidden window's thread"));
  }
  return result.get();
}

}  // namespace

Result<ConsoleStopInstalled> install_console_stop(StopFlag flag, std::chrono::milliseconds close_wait) {
  std::lock_guard lock(g_mutex);
  if (!g_flag && !::SetConsoleCtrlHandler(on_console_event, TRUE)) return win::fail_last();
  g_flag = std::move(flag);
  g_wait = close_wait;
  g_finished = false;
  ConsoleStopInstalled installed;
  if (!g_window_started) {
    // The window's thread does not take the mutex until it handles a
    // message, so it may be waited for here. Without the window the handler
    // still serves the console's events.
    if (auto started = start_session_window(); started) {
      g_window_started = true;
    } else {
      installed.session_end_window_error = std::move(started.error());
    }
  }
  return installed;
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
