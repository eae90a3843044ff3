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

#include "interop/wg_server_rig.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;
using Route = tt::FakeApi::Route;

const std::string kProvision = "/provision/de1.example.net?type=shared&protocol=wireguard";

class ProvisionedConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    if (auto why = rig_.start("pc", 237, 238, root_); !why.empty()) GTEST_SKIP() << why;
    config_ = rig_.client_config();

    pki_ = tt::make_test_pki(root_);
    api_.emplace(root_, pki_, std::vector<std::string>{"ip", "netns", "exec", rig_.client_ns()});

    for (const char* d : {"standin", "home", "tmp"}) fs::create_directories(root_ / d);
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "wireguard-go log:\n%s\n", rig_.server_log().c_str());
    if (HasFailure()) std::fprintf(stderr, "tarnlink-cli output:\n%s\n", output().c_str());
    api_.reset();
  }

  pid_t start_cli(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"ip", "netns", "exec", rig_.client_ns(), "env", "-u", "XDG_CONFIG_HOME",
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
  tt::WgServerRig rig_;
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
  EXPECT_TRUE(tt::WgServerRig::ping(rig_.client_ns(), rig_.server_inner()));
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
