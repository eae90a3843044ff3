// Runs the command-line tools that change the machine's network state
// (`route`, `netsh`, `powershell`): no shell, empty standard input, standard
// output returned, a non-zero exit code turned into an error.
// Running returns `Result<std::string>`: a missing program is an OS error, a
// non-zero exit a message with the program's trimmed standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::netconfig {

// The first word names the program; each further word is one argument.
// Logs the command line, then runs it to its end. Errors: "running {}" over
// the system's error when it cannot be started; "{} failed: {}" with the
// trimmed standard error when it exits with a non-zero code.
Result<std::string> run_command(const std::vector<std::string>& words);

// The words joined by single blanks, as commands are shown in logs and errors.
std::string join_words(const std::vector<std::string>& words);

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnlink::netconfig
