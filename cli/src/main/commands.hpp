// The bodies of the commands other than helper mode.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarnlink::cli {

Result<void> run_servers(bool openvpn);
Result<void> run_config(const std::string& host, bool openvpn);
Result<void> run_connect(const std::string& host, bool openvpn);
Result<void> run_connect_file(const std::string& path, bool no_routes);
Result<void> run_cleanup();
Result<void> run_negotiate(const std::string& host);

}  // namespace tarnlink::cli
