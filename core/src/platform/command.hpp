// Starting an external program and collecting what it wrote.
//
// The program is started directly, never through a shell: the first word
// names it and every further word reaches it as exactly one argument. Its
// standard input is empty, its standard output and standard error are
// captured whole, and it inherits the environment and the current folder.
// On Windows programs given by bare name are taken from the system folder
// only; on Linux they are looked up in PATH.
//
// Running returns `Result<ProcessOutput>`; a program that cannot be started
// is an OS error, its exit code is the caller's to judge.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::platform {

struct ProcessOutput {
  // The exit code; a child ended by a signal reports 128 + the signal number.
  int exit_code = 0;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

// Runs the program to its end. Fails with the operating system's error when
// it cannot be started or waited for. `words` must not be empty.
Result<ProcessOutput> run_process(const std::vector<std::string>& words);

// The command line Windows programs split back into exactly these words
// (the rules of CommandLineToArgvW and the C runtime): a word with a space,
// tab, line feed, vertical tab or double quote, or an empty one, is quoted,
// a quote inside it is escaped and backslashes before a quote or the
// closing quote are doubled.
std::string windows_command_line(const std::vector<std::string>& words);

}  // namespace tarnlink::platform
