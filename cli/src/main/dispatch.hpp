// The command line: recognises the eight command words, checks their
// operands, finds the flags wherever they stand and runs the command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/fs.hpp"

namespace tarnlink::cli {

inline constexpr std::string_view kGeneralUsage =
    "usage: tarnlink-cli <servers [--openvpn]|connect <host> [--openvpn]|config <host> [--openvpn]|negotiate "
    "<host>|connect-file <cfg> [--no-routes]|cleanup|selftest>";

enum class CommandWord { Servers, Config, Connect, ConnectFile, Cleanup, Negotiate, Selftest, Helper };

struct Command {
  CommandWord word;
  std::string operand;  // empty for commands without one
  bool flag = false;    // --openvpn or --no-routes, for the commands that take one
};

// Why the words are not a command to run.
struct UsageError {
  bool unknown_word;    // no or unknown command word: general usage, exit code 2
  std::string message;  // missing operand: the command's usage text, exit code 1
};

// Parses the words (without the program name) into a command.
std::expected<Command, UsageError> parse_command(const std::vector<std::string>& args);

// Runs the command; for a missing or unknown command word it prints the
// general usage text and ends the process with exit code 2. Helper mode
// runs in `helper_folder` when given (open_helper_folder, as main opened
// it), else in the folder it opens itself.
Result<void> dispatch_command(const std::vector<std::string>& args, const Result<platform::Folder>* helper_folder);

// The directory part of a path, as the system finds the file in it
// (platform::folder_of); none for a root or an empty path. A bare file name
// gives the empty path, which stands for the current directory.
std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path);

// The helper directory for the error path of helper mode.
Result<std::filesystem::path> helper_error_dir(const std::vector<std::string>& args);
// That directory opened, once for the whole run: main writes helper.log and
// a start-up failure's error.txt there, and the helper works in it. The
// directory of word 1 is opened as a path from outside (platform::Folder::
// open), the fallback from the temporary folder; nothing is created.
Result<platform::Folder> open_helper_folder(const std::vector<std::string>& args);

}  // namespace tarnlink::cli
