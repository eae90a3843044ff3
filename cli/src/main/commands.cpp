#include "main/commands.hpp"

namespace tarnlink::cli {

namespace {
Result<void> not_yet(std::string_view what) { return failf("{} is not available in this build yet", what); }
}  // namespace

Result<void> run_servers(bool) { return not_yet("listing servers"); }
Result<void> run_config(const std::string&, bool) { return not_yet("provisioning"); }
Result<void> run_connect(const std::string&, bool) { return not_yet("connecting"); }
Result<void> run_connect_file(const std::string&, bool) { return not_yet("connecting"); }
Result<void> run_cleanup() { return not_yet("cleanup"); }
Result<void> run_negotiate(const std::string&) { return not_yet("negotiation"); }
Result<void> run_selftest() { return not_yet("the self-test"); }

}  // namespace tarnlink::cli
