// `connect <host>` as the real binary: the configuration comes from a local
// stand-in for the provisioning API, and the tunnel goes to Debian's
// wireguard-go.
//
// Two namespaces of the test's own joined by a veth pair (10.237.0.1/24 for
// the server, 10.237.0.2/24 for us). wireguard-go serves 10.238.0.1/24 in
// the first; tarnlink-cli and the API stand-in (on that namespace's own
// loopback) run in the second, with the recording stand-ins for route,
// netsh and powershell first on PATH. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/fake_api.hpp"
#include "wgengine/crypto.hpp"

#include "interop/netns_support.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;
using Route = tt::FakeApi::Route;

constexpr const char* kOuterServer = "10.237.0.1";
constexpr const char* kOuterUs = "10.237.0.2";
constexpr const char* kInnerServer = "10.238.0.1";
constexpr const char* kInnerUs = "10.238.0.2";
constexpr uint16_t kServerPort = 51820;
const std::string kProvision = "/provision/de1.example.net?type=shared&protocol=wireguard";

class ProvisionedConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tt::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/ping", "/usr/bin/python3"})
      if (!tt::executable_exists(tool)) GTEST_SKIP() << tool << " missing";
    root_ = dir_.path();
    pair_.emplace("tlk-pc-a-", "tlk-pc-b-", std::string(kOuterServer) + "/24", std::string(kOuterUs) + "/24");
    ASSERT_TRUE(pair_->ok()) << "cannot set up the namespaces";

    const wg::Key server_priv = wg::x25519_generate();
    const wg::Key our_priv = wg::x25519_generate();
    wg::Key server_pub, our_pub;
    ASSERT_TRUE(wg::x25519_public(server_priv, server_pub));
    ASSERT_TRUE(wg::x25519_public(our_priv, our_pub));
    server_.emplace(pair_->a(), tt::unique_name("tlkpc"), root_.string(), std::string(kInnerServer) + "/24",
                    kServerPort, server_priv);
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(server_->set_peer(our_pub, std::string(kInnerUs) + "/32"));
    config_ = "[Interface]\nPrivateKey = " + tt::base64_key(our_priv) + "\nAddress = " + kInnerUs +
              "/24\n\n[Peer]\nPublicKey = " + tt::base64_key(server_pub) + "\nAllowedIPs = 10.238.0.0/24\nEndpoint = " +
              kOuterServer + ":" + std::to_string(kServerPort) + "\n";

    pki_ = tt::make_test_pki(root_);
    api_.emplace(root_, pki_, std::vector<std::string>{"ip", "netns", "exec", pair_->b()});

    for (const char* d : {"bin", "standin", "home", "tmp"}) fs::create_directories(root_ / d);
    for (const char* name : {"netsh", "route", "powershell"})
      fs::create_symlink(fs::path(TARNLINK_TEST_DATA) / "netconfig" / "standin.py", root_ / "bin" / name);
  }

  void TearDown() override {
    if (HasFailure() && server_) std::fprintf(stderr, "wireguard-go log:\n%s\n", server_->log().c_str());
    if (HasFailure()) std::fprintf(stderr, "tarnlink-cli output:\n%s\n", output().c_str());
    api_.reset();
    server_.reset();
    pair_.reset();
  }

  pid_t start_cli(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"ip", "netns", "exec", pair_->b(), "env", "-u", "XDG_CONFIG_HOME",
                                  "-u", "XDG_DATA_HOME", "-u", "HTTPS_PROXY", "-u", "https_proxy", "-u",
                                  "ALL_PROXY", "-u", "all_proxy", "-u", "HTTP_PROXY", "-u", "http_proxy",
                                  "PATH=" + (root_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + (root_ / "home").string(), "TL_STANDIN_DIR=" + (root_ / "standin").string(),
                                  "TMPDIR=" + (root_ / "tmp").string(), "TARNLINK_LOG_STYLE=never",
                                  "TARNLINK_BACKEND=tarngine", "TARNLINK_EXPORT_CONF=1", "LANG=en_US.UTF-8",
                                  "TARNLINK_API_URL=" + api_->url(), "TARNLINK_API_CA_FILE=" + pki_.ca_pem.string()};
    argv.push_back(TARNLINK_CLI_PATH);
    argv.insert(argv.end(), words.begin(), words.end());
    return tt::spawn(argv, (root_ / "cli.log").string());
  }
  std::string output() const { return tt::read_file((root_ / "cli.log").string()); }

  tt::TempDir dir_{"connect"};
  fs::path root_;
  std::optional<tt::NetnsPair> pair_;
  std::optional<tt::WireguardGo> server_;
  tt::TestPki pki_;
  std::optional<tt::FakeApi> api_;
  std::string config_;
};

TEST_F(ProvisionedConnect, BringsUpTheProvisionedTunnelAfterSigningInAgain) {
  // The first provisioning is refused; the command signs in again and
  // retries once.
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"acc-1"})"}, {200, R"({"access_token":"acc-2"})"}}},
                    {"POST", kProvision, {{401, "{}"}, {200, nlohmann::json{{"cert", config_}}.dump()}}}});
  const pid_t pid = start_cli({"connect", "de1.example.net"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(tt::eventually([&] { return output().find("connected\n") != std::string::npos; }, 20s)) << output();
  EXPECT_NE(output().find("WireGuard tunnel up on Tarnlink \u2014 Ctrl-C to disconnect\n"), std::string::npos);
  EXPECT_NE(output().find("provision failed (POST " + kProvision + "); re-authenticating"), std::string::npos);
  EXPECT_EQ(tt::run({"ip", "netns", "exec", pair_->b(), "ping", "-c", "2", "-W", "2", "-i", "0.2", kInnerServer},
                    "/dev/null", 15s),
            0);
  EXPECT_EQ(tt::read_file((root_ / "tmp" / "tarnlink" / "exported.conf").string()), config_);

  ::kill(pid, SIGINT);
  EXPECT_EQ(tt::wait_bounded(pid, 10s), 0);
  EXPECT_NE(output().find("disconnecting\u2026\n"), std::string::npos);
  // The private key of the configuration never reaches the output.
  EXPECT_EQ(output().find(config_.substr(config_.find("PrivateKey = ") + 13, 44)), std::string::npos);

  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].target, "/auth");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer acc-1");
  EXPECT_EQ(reqs[2].target, "/auth");
  EXPECT_EQ(reqs[3].header("Authorization"), "Bearer acc-2");
}

}  // namespace
}  // namespace tarnlink::cli
