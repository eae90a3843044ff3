// The real binary's negotiate command against Debian's openvpn 2.6, with the
// profile provisioned by the local stand-in for the provisioning API. The
// binary and the API both run inside the rig's client namespace; all
// traffic stays in the test's own namespaces. Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "openvpn_server_rig.hpp"
#include "provisioning_rig.hpp"
#include "support/subprocess.hpp"

namespace tarnlink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;

struct RunResult {
  std::optional<int> code;
  std::string out, err;
};

class NegotiateInterop : public ::testing::Test {
 protected:
  // Starts the server and the API in the client namespace; the API hands
  // out the rig's client profile for `port` and lists `resolver` for the
  // host.
  void start(tt::OpenVpnServerOptions options, std::uint16_t port, const std::string& resolver) {
    fs::create_directories(dir_.path() / "server");
    fs::create_directories(dir_.path() / "api");
    TLK_START_OPENVPN_RIG(rig_, "ong", 249, 250, options, dir_.path() / "server");
    api_ = std::make_unique<tt::ProvisioningApi>(dir_.path() / "api", rig_.client_ns());
    api_->serve_openvpn(rig_.client_profile(rig_.server_address(), port), resolver);
  }

  RunResult negotiate() {
    std::map<std::string, std::string> env = api_->env();
    env.insert({
        {"XDG_CONFIG_HOME", (dir_.path() / "home" / "roaming").string()},
        {"XDG_DATA_HOME", (dir_.path() / "home" / "local").string()},
        {"TMPDIR", dir_.path().string()},
        {"LANG", "en_US.UTF-8"},
        {"TARNLINK_LOG_STYLE", "never"},
    });
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                          "HTTP_PROXY", "http_proxy", "TARNLINK_EXPORT_CONF", "TARNLINK_KEY_PASSPHRASE"})
      env[v] = "\x01unset";
    const fs::path out = dir_.path() / ("run" + std::to_string(runs_++));
    fs::create_directories(out);
    tt::Child child({"/usr/sbin/ip", "netns", "exec", rig_.client_ns(), TARNLINK_CLI_PATH, "negotiate",
                     tt::ProvisioningApi::kHost}, env, out);
    RunResult r;
    EXPECT_TRUE(child.started());
    r.code = child.wait(120s);
    r.out = child.stdout_text();
    r.err = child.stderr_text();
    return r;
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::fprintf(stderr, "openvpn log:\n%s\n", rig_.server_log().c_str());
    if (api_) api_->print_requests();
  }

  tt::TempDir dir_{"negotiate"};
  tt::OpenVpnServerRig rig_;
  std::unique_ptr<tt::ProvisioningApi> api_;
  int runs_ = 0;
};

TEST_F(NegotiateInterop, ReportsTheNegotiationThePlanAndTheProbes) {
  tt::OpenVpnServerOptions options;
  options.wrap = tt::OvpnWrap::TlsCrypt;
  // The listed resolver is the server's tunnel address, where nothing
  // answers DNS.
  start(options, tt::OpenVpnServerRig::kPort, "10.250.0.1");
  if (IsSkipped() || HasFailure()) return;

  auto r = negotiate();
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const std::string server = rig_.server_address();
  EXPECT_THAT(r.out, HasSubstr("cluster DNS for open_vpn_udp: [10.250.0.1]\nconfig prepared: "));
  EXPECT_THAT(r.out, HasSubstr("parsed: remote [Remote { host: \"" + server +
                               "\", port: 1194, proto: Udp }], cipher fallback "));
  EXPECT_THAT(r.out, HasSubstr(", tls-wrap Some(Crypt),          redirect-gateway "));
  EXPECT_THAT(r.out, HasSubstr("\nendpoint resolves to " + server + ":1194\nNEGOTIATED after "));
  EXPECT_THAT(r.out, HasSubstr("\n  cipher       AES-256-GCM\n  framing      "));
  EXPECT_THAT(r.out, HasSubstr("\n  ipv4         Some(Ipv4Settings { address: 10.250.0.2, netmask: 255.255.255.0, "
                               "gateway: 10.250.0.1, point_to_point: false })\n  ipv6         None\n"));
  EXPECT_THAT(r.out, HasSubstr("\nWOULD APPLY:\n  addresses    [10.250.0.2/24]\n  ipv4 peer    "));
  EXPECT_THAT(r.out, HasSubstr("\ndata-channel probe: ICMP echo from 10.250.0.2 to [10.250.0.1, 192.168.255.1, "
                               "8.8.8.8, 1.1.1.1]\n"));
  // The server's tunnel address answers the first echo.
  EXPECT_THAT(r.out, HasSubstr("  decrypted 28 inner bytes from 10.250.0.1 proto 1 — ICMP ECHO REPLY: the data "
                               "channel works end to end\n"));
  EXPECT_THAT(r.out, HasSubstr("resolver probe (DNS A query for 127.0.0.1):\n  10.250.0.1 did not answer\n"));
  // Nothing of the plan was applied: the client namespace has no tunnel.
  const std::string links = (dir_.path() / "links").string();
  ASSERT_EQ(tt::run({"ip", "netns", "exec", rig_.client_ns(), "ip", "-o", "link", "show"}, links, 10s), 0);
  EXPECT_THAT(tt::read_file(links), HasSubstr("lo:"));
  EXPECT_THAT(tt::read_file(links), ::testing::Not(HasSubstr("tun")));
}

TEST_F(NegotiateInterop, PortUnreachableEndsTheCommandAsAReadError) {
  // Nothing listens on the next port: the server's namespace answers with
  // ICMP port-unreachable.
  start({}, tt::OpenVpnServerRig::kPort + 1, "10.250.0.1");
  if (IsSkipped() || HasFailure()) return;

  auto r = negotiate();
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("endpoint resolves to " + rig_.server_address() + ":1195\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("NEGOTIATED")));
  EXPECT_THAT(r.err, HasSubstr("reading from the socket: "));
}

}  // namespace
}  // namespace tarnlink
