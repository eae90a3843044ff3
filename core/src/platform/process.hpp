// The process itself: its command-line words and ending it with an exit
// code.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::platform {

// The words after the program's name, in UTF-8. On Windows they are read
// from the process's UTF-16 command line (argv would have passed through
// the ANSI code page and lost what it cannot show), and a word with an
// unpaired surrogate, which no UTF-8 text can spell (a path with one would
// come back naming another file), fails; elsewhere they are argv as it is.
Result<std::vector<std::string>> command_line_words(int argc, char** argv);

// Ends the process at once with the given code (buffers of the standard
// streams are flushed first).
[[noreturn]] void exit_process(int code);

}  // namespace tarnlink::platform
