#include "platform/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fs.hpp"

namespace tarnlink::platform {

namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_mutex;
std::optional<StopFlag> g_flag;

extern "C" void on_signal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// The handler thread: waits for a byte from the signal handler and sets the
// current flag. It lives as long as the process.
void handler_thread() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(g_mutex);
    if (g_flag) g_flag->set();
  }
}

}  // namespace

Result<ConsoleStopInstalled> install_console_stop(StopFlag flag, std::chrono::milliseconds) {
  std::lock_guard lock(g_mutex);
  if (g_pipe[0] < 0) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return fail_os(errno);
    try {
      std::thread(handler_thread).detach();
    } catch (const std::system_error& e) {
      return fail(Error::os(e.code()));
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (::sigaction(sig, &sa, nullptr) != 0) return fail_os(errno);
    }
  }
  g_flag = std::move(flag);
  return ConsoleStopInstalled{};
}

// A signal does not end the process once handled, so nothing waits here.
void console_stop_finished() {}

void deliver_console_event(ConsoleEvent) {
  std::lock_guard lock(g_mutex);
  if (g_flag) g_flag->set();
}

// A terminal shows the escape sequences as they are.
bool enable_console_colour() { return stderr_is_terminal(); }

}  // namespace tarnlink::platform
