#include "main/commands.hpp"

#include "netconfig/netconfig.hpp"
#include "platform/fs.hpp"

namespace tarnlink::cli {

Result<void> run_cleanup() {
  bool restored = TL_TRY(netconfig::restore_leftovers());
  platform::write_stdout(restored ? "network state restored\n" : "nothing to clean up\n");
  return {};
}

// The negotiation diagnostic needs the OpenVPN client, which this build
// does not have.
Result<void> run_negotiate(const std::string&) { return fail("negotiation is not available in this build yet"); }

}  // namespace tarnlink::cli
