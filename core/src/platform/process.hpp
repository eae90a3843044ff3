// The process itself: ending it with an exit code.
#pragma once

namespace tarnlink::platform {

// Ends the process at once with the given code (buffers of the standard
// streams are flushed first).
[[noreturn]] void exit_process(int code);

}  // namespace tarnlink::platform
