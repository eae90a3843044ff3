// A WireGuard server for end-to-end runs of the real binary: two namespaces
// of the test's own over a veth pair (10.<outer>.0.1/24 for the server,
// 10.<outer>.0.2/24 for us), wireguard-go in the server's with the tunnel
// address 10.<inner>.0.1/24 and one peer, 10.<inner>.0.2/32, whose
// wg-quick configuration `client_config()` gives. Also installs the
// recording stand-ins for route, netsh and powershell in <dir>/bin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "wireguard_go.hpp"
#include "wgengine/noise.hpp"

namespace tarnlink::testing {

class WgServerRig {
 public:
  // Empty on success, else why the rig cannot run (the test then skips or
  // fails on it).
  std::string start(const std::string& tag, int outer, int inner, const std::filesystem::path& dir) {
    if (auto why = netns_unavailable(); !why.empty()) return why;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/ping", "/usr/bin/python3"})
      if (!executable_exists(tool)) return std::string(tool) + " missing";
    outer_ = "10." + std::to_string(outer) + ".0.";
    inner_ = "10." + std::to_string(inner) + ".0.";
    pair_.emplace("tlk-" + tag + "-a-", "tlk-" + tag + "-b-", outer_ + "1/24", outer_ + "2/24");
    if (!pair_->ok()) return "cannot set up the namespaces";

    const wg::Key server_priv = wg::x25519_generate();
    our_priv_ = wg::x25519_generate();
    wg::Key our_pub;
    if (!wg::x25519_public(server_priv, server_pub_) || !wg::x25519_public(our_priv_, our_pub)) return "no keys";
    server_.emplace(pair_->a(), unique_name("tlkwg"), dir.string(), inner_ + "1/24", kPort, server_priv);
    if (!server_->start() || !server_->set_peer(our_pub, inner_ + "2/32")) return "cannot start wireguard-go";

    std::filesystem::create_directories(dir / "bin");
    for (const char* name : {"netsh", "route", "powershell"})
      std::filesystem::create_symlink(std::filesystem::path(TARNLINK_TEST_DATA) / "netconfig" / "standin.py",
                                      dir / "bin" / name);
    return {};
  }

  // Our wg-quick text: a split tunnel to the server's tunnel network, with
  // the server's tunnel address as resolver when asked for.
  std::string client_config(bool with_dns = false) const {
    return "[Interface]\nPrivateKey = " + base64_key(our_priv_) + "\nAddress = " + inner_ + "2/24\n" +
           (with_dns ? "DNS = " + inner_ + "1\n" : "") + "\n[Peer]\nPublicKey = " + base64_key(server_pub_) +
           "\nAllowedIPs = " + inner_ + "0/24\nEndpoint = " + outer_ + "1:" + std::to_string(kPort) + "\n";
  }

  const std::string& server_ns() const { return pair_->a(); }
  const std::string& client_ns() const { return pair_->b(); }
  std::string server_inner() const { return inner_ + "1"; }
  std::string client_inner() const { return inner_ + "2"; }
  // wireguard-go's own log, for failure reports.
  std::string server_log() const { return server_ ? server_->log() : std::string(); }

  // Pings `to` from namespace `ns` (two echoes, bounded).
  static bool ping(const std::string& ns, const std::string& to) {
    return run({"ip", "netns", "exec", ns, "ping", "-c", "2", "-W", "2", "-i", "0.2", to}, "/dev/null", 15s) == 0;
  }

 private:
  static constexpr uint16_t kPort = 51820;
  std::string outer_, inner_;
  std::optional<NetnsPair> pair_;
  std::optional<WireguardGo> server_;
  wg::Key our_priv_{}, server_pub_{};
};

}  // namespace tarnlink::testing
