#include "main/commands.hpp"

#include "netconfig/netconfig.hpp"
#include "platform/fs.hpp"

namespace tarnlink::cli {

namespace {
Result<void> not_yet(std::string_view what) { return failf("{} is not available in this build yet", what); }
}  // namespace

Result<void> run_cleanup() {
  bool restored = TL_TRY(netconfig::restore_leftovers());
  platform::write_stdout(restored ? "network state restored\n" : "nothing to clean up\n");
  return {};
}
Result<void> run_negotiate(const std::string&) { return not_yet("negotiation"); }


}  // namespace tarnlink::cli
