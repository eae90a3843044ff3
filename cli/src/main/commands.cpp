/*
 * Runs the cleanup command: it rolls back network state left by an earlier run and reports on
 * stdout whether anything was restored.
 */
#include "main/commands.hpp"

#include "netconfig/netconfig.hpp"
#include "platform/fs.hpp"

namespace tarnlink::cli {

Result<void> run_cleanup() {
  bool restored = TL_TRY(netconfig::restore_leftovers());
  platform::write_stdout(restored ? "network state restored\n" : "nothing to clean up\n");
  return {};
}

}  // namespace tarnlink::cli
