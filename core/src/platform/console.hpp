// Console control events (Ctrl-C, Ctrl-Break, close, log-off, shut-down; on
// Linux SIGINT, SIGTERM, SIGHUP and SIGQUIT). Every event is taken as
// handled and sets the given stop flag, from a thread of the facility's own.
#pragma once

#include "base/error.hpp"
#include "base/stop_flag.hpp"

namespace tarnlink::platform {

// Installs the process-wide handler; later calls replace the flag.
Result<void> install_console_stop(StopFlag flag);

}  // namespace tarnlink::platform
