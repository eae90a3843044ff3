// The console control handler as the commands that run a tunnel install
// it: a failure is logged and the command goes on without it.
#pragma once

#include "base/stop_flag.hpp"

namespace tarnlink::cli {

// Installs the handler that sets `stop` on Ctrl-C, a console close, log-off
// or shut-down. Warns "cannot install Ctrl-C handler: {}" when it cannot be
// installed, and with a warning of its own when only the hidden window
// that learns of log-off and shut-down cannot be made.
void install_console_stop_or_warn(StopFlag stop);

}  // namespace tarnlink::cli
