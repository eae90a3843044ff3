#include "netconfig/command.hpp"

namespace tarnlink::netconfig {

// Placeholder until the process runner lands.
Result<std::string> run_command(const std::vector<std::string>& words) {
  return failf("running {}: not available yet", words.empty() ? std::string() : words.front());
}

}  // namespace tarnlink::netconfig
