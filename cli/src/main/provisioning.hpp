// The provisioning commands (servers, config, connect, connect-file) and
// the helpers they share: obtaining a configuration for a server host with
// one re-authentication retry, the DNS resolvers the cluster lists for a
// host, and the foreground runner that keeps a tunnel up until Ctrl-C or a
// failure.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/stop_flag.hpp"
#include "tunnel/tunnel.hpp"

namespace tarnlink::cli {

// A configuration for the host, signing in first when the session holds no
// token, and once more (with one retry) when provisioning fails.
Result<api::CertificateDto> provision_config(const std::string& host, api::Protocol protocol);

// The OpenVPN resolvers the cluster lists for the host; empty when the list
// cannot be read (a warning) or the host is not in it.
std::vector<net::IpAddr> cluster_resolvers(const std::string& host);

// The client key's passphrase from the environment moved into wiped
// storage; the original is wiped and dropped. (A provisioning reply's
// device token is read into wiped storage already.)
std::optional<crypto::SecretString> take_key_passphrase(std::optional<std::string>& device_token);

// What the foreground runner calls outside itself; tests put fakes in.
struct ForegroundHooks {
  std::function<Result<tunnel::Tunnel>(std::string_view text, std::optional<crypto::SecretString> passphrase,
                                       bool no_routes)>
      connect;
  std::function<void(std::string_view)> print;  // standard output
  StopFlag stop;                                // set by the console control handler
  bool install_console_handler = true;
  std::chrono::milliseconds poll_period{1000};
};

ForegroundHooks default_foreground_hooks();

// Brings the tunnel up and polls it until Ctrl-C or a failure, then stops
// it. A tunnel that fails while running is reported and still ends in
// success; only a failed connect is an error.
Result<void> run_foreground(std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes);
Result<void> run_foreground_with(std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes,
                                 ForegroundHooks hooks);

// The connect-file command with the runner's hooks: the file's text, the
// passphrase from TARNLINK_KEY_PASSPHRASE and the routes flag go to the
// runner unchanged.
Result<void> run_connect_file_with(const std::string& path, bool no_routes, ForegroundHooks hooks);

}  // namespace tarnlink::cli
