/*
 * Installs the console stop handler and turns each of its two kinds of failure into a warning, so
 * a tunnel command goes on without it.
 */
#include "main/console_stop.hpp"

#include "main/cli_log.hpp"
#include "platform/console.hpp"

namespace tarnlink::cli {

void install_console_stop_or_warn(StopFlag stop) {
  auto installed = platform::install_console_stop(std::move(stop));
  if (!installed) {
    lg().warn("cannot install Ctrl-C handler: {}", installed.error());
  } else if (installed->session_end_window_error) {
    lg().warn("cannot watch for log-off and shut-down: {:#}", *installed->session_end_window_error);
  }
}

}  // namespace tarnlink::cli
