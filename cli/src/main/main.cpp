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
  std::vector<std::string> args = platform::command_line_words(argc, argv);

  std::optional<platform::OutputFile> log_file;
  if (!args.empty() && args[0] == "helper") {
    std::filesystem::path dir = ipc::ipc_dir();
    if (args.size() >= 2) {
      if (auto d = cli::parent_directory(platform::path_from_utf8(args[1]))) dir = *d;
    }
    if (auto f = platform::OutputFile::create_truncate(dir / "helper.log")) log_file = std::move(*f);
  }
  log::init_from_env(std::move(log_file));

  auto result = cli::dispatch_command(args);
  if (result) return 0;

  std::string chain = result.error().chain();
  if (args[0] == "helper") (void)ipc::write_error_file(cli::helper_error_dir(args), chain);
  log::logger("tarnlink_cli").error("{}", chain);
  platform::exit_process(1);
}
