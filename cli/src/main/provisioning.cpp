/*
 * Gets VPN configurations from the API and runs them in the foreground. provision_config uses a
 * saved bearer token or signs in, and after a failed provision it signs in again and retries once.
 * run_config prints the result, run_connect hands it to run_foreground, and run_connect_file reads
 * a file plus an optional passphrase from the environment. run_foreground_with connects through
 * its hooks and polls the tunnel until the stop flag is set or the tunnel reports an error. It
 * then stops the tunnel and tells the console handler the rollback is done.
 */
#include "main/provisioning.hpp"

#include "auth/session.hpp"
#include "base/debug.hpp"
#include "main/cli_log.hpp"
#include "base/text.hpp"
#include "ipc/ipc.hpp"
#include "main/commands.hpp"
#include "main/console_stop.hpp"
#include "openvpn/config.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"
#include "storage/state.hpp"

namespace tarnlink::cli {

namespace {

// Sent as the OS name whenever servers are listed.
constexpr std::string_view kOs = "windows";

api::Protocol protocol_of(bool openvpn) { return openvpn ? api::Protocol::OpenVpnUdp : api::Protocol::Wireguard; }

}  // namespace

Result<api::CertificateDto> provision_config(const std::string& host, api::Protocol protocol) {
  // A host that could change the request is refused before any traffic.
  TL_TRY(api::check_server_host(host));
  api::ApiClient client = api::default_api_client();
  storage::State state = storage::load_state();
  auth::AuthSession session = auth::load_session();

  std::string token;
  // A saved bearer is used without being checked; a stale one shows up as a failed provision
  // below.
  if (const auto& bearer = session.bearer()) {
    token = *bearer;
  } else {
    token = TL_TRY(auth::sign_in(client, state, session));
  }
  lg().info("provisioning {} on {}", api::json_name(protocol), host);
  auto cert = client.provision(host, protocol, token);
  if (cert) return cert;

  // Any provision failure leads to one fresh sign-in and one retry whose result is returned as is;
  // a second failure is not retried.
  lg().warn("provision failed ({}); re-authenticating", cert.error());
  token = TL_TRY(auth::sign_in(client, state, session));
  return client.provision(host, protocol, token);
}

std::vector<net::IpAddr> cluster_resolvers(const std::string& host) {
  api::ApiClient client = api::default_api_client();
  // A failed listing is logged and gives an empty list, as does a host missing from the list, so
  // the caller patches with no cluster resolvers.
  auto servers = client.list_servers(kOs, api::system_language());
  if (!servers) {
    lg().warn("cannot read the cluster resolvers ({}); using the pushed DNS", servers.error());
    return {};
  }
  for (const auto& s : *servers) {
    if (s.host == host) return s.dns_resolvers_for(api::Protocol::OpenVpnUdp);
  }
  return {};
}

std::optional<crypto::SecretString> take_key_passphrase(std::optional<std::string>& device_token) {
  if (!device_token) return std::nullopt;
  // The passphrase is copied into a SecretString, then the plain string is wiped and reset,
  // leaving the caller's optional empty.
  std::optional<crypto::SecretString> passphrase(std::in_place, *device_token);
  crypto::secure_wipe(*device_token);
  device_token.reset();
  return passphrase;
}

ForegroundHooks default_foreground_hooks() {
  ForegroundHooks h;
  // no_routes chooses connect_without_routes; the passphrase moves on either way.
  h.connect = [](std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes) {
    return no_routes ? tunnel::connect_without_routes(text, std::move(passphrase))
                     : tunnel::connect_tunnel(text, std::move(passphrase));
  };
  h.print = [](std::string_view s) { platform::write_stdout(s); };
  return h;
}

Result<void> run_foreground(std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes) {
  return run_foreground_with(text, std::move(passphrase), no_routes, default_foreground_hooks());
}

Result<void> run_foreground_with(std::string_view text, std::optional<crypto::SecretString> passphrase, bool no_routes,
                                 ForegroundHooks hooks) {
  tunnel::Tunnel t = TL_TRY(hooks.connect(text, std::move(passphrase), no_routes));
  hooks.print(fmt::format("{} tunnel up on {} \u2014 Ctrl-C to disconnect\n", tunnel::display_name(t.kind()), t.interface_name()));

  // The handler is installed only after the tunnel is up, so a failed connect returns before any
  // stop handling exists.
  if (hooks.install_console_handler) install_console_stop_or_warn(hooks.stop);
  bool connected = false;
  // The loop sleeps before each check, so the first status comes one poll period after connecting,
  // and a stop set during the sleep is seen on the next test.
  while (!hooks.stop.is_set()) {
    platform::sleep_for(hooks.poll_period);
    // A tunnel error ends the loop but not the call: the tunnel is still stopped and the function
    // returns success.
    if (auto err = t.last_error()) {
      hooks.print(fmt::format("tunnel failed: {}\n", *err));
      break;
    }
    tunnel::TunnelStats stats = t.stats();
    // "connected" is printed only once, the first time the tunnel reports healthy.
    if (!connected && t.is_healthy()) {
      hooks.print("connected\n");
      connected = true;
    }
    lg().info("last inbound: {} ago, tx {} B, rx {} B", dbg(stats.last_handshake), stats.tx_bytes, stats.rx_bytes);
  }
  hooks.print("disconnecting\u2026\n");
  tunnel::stop_tunnel(std::move(t));
  // The network state is rolled back: a close or shut-down of the console
  // may now end the process.
  platform::console_stop_finished();
  return {};
}

Result<void> run_servers(bool openvpn) {
  api::Protocol protocol = protocol_of(openvpn);
  api::ApiClient client = api::default_api_client();
  auto servers = TL_TRY(client.list_servers(kOs, api::system_language()));
  std::string out;
  size_t count = 0;
  for (const auto& s : servers) {
    // Servers without the protocol are skipped, and the closing line counts only the listed ones.
    if (!s.supports(protocol)) continue;
    out += fmt::format("{:28} {} {}\n", s.host, s.label(), s.is_autoselect ? "[auto]" : "");
    ++count;
  }
  out += fmt::format("{} {} servers\n", count, api::json_name(protocol));
  platform::write_stdout(out);
  return {};
}

Result<void> run_config(const std::string& host, bool openvpn) {
  api::CertificateDto cert = TL_TRY(provision_config(host, protocol_of(openvpn)));
  // Written as it is: the text holds the private key.
  platform::write_stdout(cert.cert.view());
  platform::write_stdout("\n");
  if (cert.type) platform::write_stderr(fmt::format("type: {}\n", *cert.type));
  // The token is the key's passphrase: said to exist, never shown.
  if (cert.device_token) platform::write_stderr("(a device token was returned; it is the private-key passphrase)\n");
  return {};
}

Result<void> run_connect(const std::string& host, bool openvpn) {
  api::CertificateDto cert = TL_TRY(provision_config(host, protocol_of(openvpn)));
  ipc::export_config(cert.cert.view());
  // The text, the token (the key's passphrase) and the patched text, which
  // holds the decrypted key, go on in wiped storage.
  std::optional<crypto::SecretString> passphrase = std::move(cert.device_token);
  // WireGuard text goes to run_foreground with its passphrase; OpenVPN text is patched with the
  // passphrase first, so run_foreground gets none.
  if (!openvpn) return run_foreground(cert.cert, std::move(passphrase), false);
  auto resolvers = cluster_resolvers(host);
  openvpn::SecretString text = TL_TRY_CTX(
      openvpn::patch_openvpn_profile(
          cert.cert, passphrase ? std::optional<std::string_view>(passphrase->view()) : std::nullopt, resolvers),
      "preparing the provisioned OpenVPN config");
  return run_foreground(text, std::nullopt, false);
}

Result<void> run_connect_file(const std::string& path, bool no_routes) {
  return run_connect_file_with(path, no_routes, default_foreground_hooks());
}

Result<void> run_connect_file_with(const std::string& path, bool no_routes, ForegroundHooks hooks) {
  std::string text = TL_TRY_CTX(platform::read_file(platform::path_from_utf8(path)), "reading {}", path);
  if (!text::is_valid_utf8(text)) {
    return fail(Error::msg("stream did not contain valid UTF-8").context(fmt::format("reading {}", path)));
  }
  std::optional<std::string> from_env = platform::get_env("TARNLINK_KEY_PASSPHRASE");
  // Unlike the file, whose invalid UTF-8 is an error, an invalid passphrase is wiped and dropped
  // and the connect goes on without one.
  if (from_env && !text::is_valid_utf8(*from_env)) {
    crypto::secure_wipe(*from_env);
    from_env.reset();
  }
  return run_foreground_with(text, take_key_passphrase(from_env), no_routes, std::move(hooks));
}

}  // namespace tarnlink::cli
