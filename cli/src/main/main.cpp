// tarnlink-cli: the network helper of the Tarnlink desktop VPN.
#include <string>
#include <vector>

#include "log/log.hpp"
#include "ipc/ipc.hpp"
#include "main/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

using namespace tarnlink;

int main(int argc, char** argv) {
  auto words = platform::command_line_words(argc, argv);
  if (!words) {
    // No word can be trusted to name a folder: the error goes to standard
    // error alone.
    log::init_from_env(std::nullopt);
    log::logger("tarnlink_cli").error("{}", words.error().chain());
    platform::exit_process(1);
  }
  std::vector<std::string> args = std::move(*words);

  // In helper mode the helper directory is opened once, here, for
  // helper.log, a start-up failure's error.txt and the helper itself; a
  // folder that cannot be opened (or is a link) gets none of them.
  std::optional<platform::OutputFile> log_file;
  std::optional<Result<platform::Folder>> helper_folder;
  if (!args.empty() && args[0] == "helper") {
    helper_folder.emplace(cli::open_helper_folder(args));
    if (*helper_folder) {
      if (auto f = (*helper_folder)->create_truncate(ipc::kHelperLog)) log_file = std::move(*f);
    }
  }
  log::init_from_env(std::move(log_file));

  auto result = cli::dispatch_command(args, helper_folder ? &*helper_folder : nullptr);
  if (result) return 0;

  std::string chain = result.error().chain();
  if (helper_folder && *helper_folder) (void)ipc::write_error_file(**helper_folder, chain);
  log::logger("tarnlink_cli").error("{}", chain);
  platform::exit_process(1);
}
