// Runs the command-line tools that change the machine's network state
// (`route`, `netsh`, `powershell`): no shell, empty standard input, standard
// output returned, a non-zero exit code turned into an error.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::netconfig {

// The first word names the program; each further word is one argument.
Result<std::string> run_command(const std::vector<std::string>& words);

}  // namespace tarnlink::netconfig
