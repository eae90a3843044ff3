/*
 * Parses command-line words against a fixed table and runs the matching command body, and finds
 * the folder that helper mode works in. parse_command looks up word 0 in kCommands, takes word 1
 * as the operand when the entry has a usage text, and sets the flag when the entry's flag appears
 * anywhere among the words. dispatch_command turns a usage error into exit code 2 or a failure,
 * then switches on the command word. The helper folder comes from the directory of word 1 when it
 * has one, else from the IPC directory.
 */
#include "main/dispatch.hpp"

#include <algorithm>

#include "ipc/ipc.hpp"
#include "main/commands.hpp"
#include "main/helper.hpp"
#include "main/selftest.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace tarnlink::cli {

namespace {

// A non-empty usage marks word 1 as a required operand and is also the error message when it is
// missing.
struct CommandSpec {
  std::string_view word;
  CommandWord kind;
  std::string_view usage;  // empty when the command takes no operand
  std::string_view flag;   // empty when it takes none
};

// Words are distinct, so lookup order does not matter; extra words after the operand are ignored,
// and so is a flag word for an entry whose flag is empty.
constexpr CommandSpec kCommands[] = {
    {"servers", CommandWord::Servers, "", "--openvpn"},
    {"config", CommandWord::Config, "usage: tarnlink-cli config <host> [--openvpn]", "--openvpn"},
    {"connect", CommandWord::Connect, "usage: tarnlink-cli connect <host> [--openvpn]", "--openvpn"},
    {"connect-file", CommandWord::ConnectFile, "usage: tarnlink-cli connect-file <cfg.conf> [--no-routes]",
     "--no-routes"},
    {"cleanup", CommandWord::Cleanup, "", ""},
    {"negotiate", CommandWord::Negotiate, "usage: tarnlink-cli negotiate <host>", ""},
    {"selftest", CommandWord::Selftest, "", ""},
    {"helper", CommandWord::Helper, "usage: tarnlink-cli helper <cfg.conf>", ""},
};

}  // namespace

std::expected<Command, UsageError> parse_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(UsageError{true, std::string(kGeneralUsage)});
  const auto* spec = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const CommandSpec& s) { return s.word == args[0]; });
  // No words at all and an unknown word both give unknown_word set, with the general usage text.
  if (spec == std::end(kCommands)) return std::unexpected(UsageError{true, std::string(kGeneralUsage)});
  Command cmd{spec->kind, {}, false};
  if (!spec->usage.empty()) {
    // For example "config" alone fails with config's usage and unknown_word false, while
    // "connect-file a.conf" takes "a.conf" as its operand.
    if (args.size() < 2) return std::unexpected(UsageError{false, std::string(spec->usage)});
    cmd.operand = args[1];
  }
  // The flag may stand anywhere, even as word 1: "connect --openvpn x" sets the flag and also
  // takes "--openvpn" as its operand.
  if (!spec->flag.empty()) cmd.flag = std::find(args.begin(), args.end(), spec->flag) != args.end();
  return cmd;
}

Result<void> dispatch_command(const std::vector<std::string>& args, const Result<platform::Folder>* helper_folder) {
  auto cmd = parse_command(args);
  if (!cmd) {
    // Only an unknown word ends the process here; a missing operand comes back as a failure
    // carrying the command's usage text.
    if (cmd.error().unknown_word) {
      platform::write_stderr(std::string(kGeneralUsage) + "\n");
      platform::exit_process(2);
    }
    return fail(cmd.error().message);
  }
  switch (cmd->word) {
    case CommandWord::Servers: return run_servers(cmd->flag);
    case CommandWord::Config: return run_config(cmd->operand, cmd->flag);
    case CommandWord::Connect: return run_connect(cmd->operand, cmd->flag);
    case CommandWord::ConnectFile: return run_connect_file(cmd->operand, cmd->flag);
    case CommandWord::Cleanup: return run_cleanup();
    case CommandWord::Negotiate: return run_negotiate(cmd->operand);
    case CommandWord::Selftest: return run_selftest();
    case CommandWord::Helper:
      // Without a folder from main, it is opened here from word 1, the same way main opens it.
      return helper_folder != nullptr ? run_helper(cmd->operand, *helper_folder)
                                      : run_helper(cmd->operand, open_helper_folder(args));
  }
  // Reached only when cmd->word holds a value outside the enumerators, since each enumerator
  // returns above.
  return {};
}

std::optional<std::filesystem::path> parent_directory(const std::filesystem::path& path) {
  return platform::folder_of(path);
}

namespace {

// The directory part of word 1, if there is one.
std::optional<std::filesystem::path> operand_directory(const std::vector<std::string>& args) {
  // Without word 1 there is no directory, and both callers then fall back to the IPC directory.
  if (args.size() < 2) return std::nullopt;
  return parent_directory(platform::path_from_utf8(args[1]));
}

}  // namespace

Result<std::filesystem::path> helper_error_dir(const std::vector<std::string>& args) {
  // A bare file name yields the empty path, the current directory, which is then used in place of
  // the IPC directory.
  if (auto dir = operand_directory(args)) return *dir;
  return ipc::ipc_dir();
}

Result<platform::Folder> open_helper_folder(const std::vector<std::string>& args) {
  if (auto dir = operand_directory(args)) return platform::Folder::open(*dir);
  return ipc::open_ipc_dir(platform::Folder::IfMissing::Fail);
}

}  // namespace tarnlink::cli
