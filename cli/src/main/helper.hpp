// Helper mode: the desktop GUI drives the program through files in the
// helper directory. The loop applies each configuration it is handed as the
// one active tunnel, keeps a heartbeat, publishes status.json and reports
// failures in error.txt, until it is asked to quit, the GUI's heartbeat goes
// stale, or a console control event arrives.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/stop_flag.hpp"
#include "platform/fs.hpp"
#include "tunnel/tunnel.hpp"

namespace tarnlink::cli {

// What the loop calls outside itself; tests put fakes in.
struct HelperHooks {
  std::function<Result<tunnel::Tunnel>(std::string_view text)> connect;
  std::function<Result<bool>()> restore_leftovers;
  // Set by the console control handler; install_console_handler wires it.
  StopFlag console_stop;
  bool install_console_handler = true;
  std::chrono::milliseconds pass_period{250};
  // Called at the end of every pass of the loop, before its sleep.
  std::function<void()> on_pass;
};

HelperHooks default_helper_hooks();

// `folder` is the helper directory as open_helper_folder opened it for the
// run (an error when it could not be opened).
Result<void> run_helper(const std::string& config_path, const Result<platform::Folder>& folder);
Result<void> run_helper_with(const std::string& config_path, const Result<platform::Folder>& folder,
                             HelperHooks hooks);
// The same with the folder opened here.
Result<void> run_helper_with(const std::string& config_path, HelperHooks hooks);

// The heartbeat thread's body: rewrites helper.alive about every 500 ms.
void heartbeat_loop(const platform::Folder& dir, const StopFlag& stop);

}  // namespace tarnlink::cli
