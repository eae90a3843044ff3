// Console control events (Ctrl-C, Ctrl-Break, close, log-off, shut-down; on
// Linux SIGINT, SIGTERM, SIGHUP and SIGQUIT). Every event is taken as
// handled and sets the given stop flag, from a thread of the facility's own.
//
// Windows ends the process soon after the handler returns from a close,
// log-off or shut-down event, so for those the handler waits, at most the
// given time, until the program reports with `console_stop_finished` that
// its network state has been rolled back.
//
// Installing returns a `Result`, failing only when the handler itself
// cannot be installed; delivering an event and reporting the end cannot
// fail.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/stop_flag.hpp"

namespace tarnlink::platform {

// Well inside the five seconds Windows grants a console program on close.
inline constexpr std::chrono::milliseconds kConsoleStopWait{4500};

// What an install left undone while the handler itself works.
struct ConsoleStopInstalled {
  // Why the hidden window that learns of log-off and shut-down (below)
  // could not be made; the next install tries again. Never set on Linux.
  std::optional<Error> session_end_window_error;
};

// Installs the process-wide handler; later calls replace the flag and the
// wait.
Result<ConsoleStopInstalled> install_console_stop(StopFlag flag,
                                                  std::chrono::milliseconds close_wait = kConsoleStopWait);

// Tells a waiting close, log-off or shut-down handler that the program has
// undone what it changed; later events no longer wait.
void console_stop_finished();

// A Windows program that has loaded user32 is not told of log-off and
// shut-down through its console; it learns of them as a top-level window.
// The facility keeps a hidden one on a thread of its own, which handles a
// WM_ENDSESSION that ends the session as the console's log-off or shut-down
// event; this is its window class. On Linux the end of a session arrives
// as SIGHUP or SIGTERM.
inline constexpr std::string_view kSessionEndWindowClass = "TarnlinkSessionEnd";

enum class ConsoleEvent { Interrupt, Break, Close, Logoff, Shutdown };
// Runs the installed handler for an event as the system would, on the
// calling thread, and answers once it would return to the system (tests).
void deliver_console_event(ConsoleEvent event);

// Prepares the console that standard error writes to for colour escape
// sequences (on Windows, virtual-terminal processing). Answers whether
// standard error is a terminal that now shows them as colour.
bool enable_console_colour();

}  // namespace tarnlink::platform
