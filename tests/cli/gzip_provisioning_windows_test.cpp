// The Windows executable against a provisioning API that sends its replies
// gzip-encoded: the server list is read, and `connect` provisions its
// configuration.
#include "support/tls_server_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/command.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/cli_windows.hpp"

namespace tarnlink::cli {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;
using testing::ScopedEnv;

class GzipProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::random_temp_folder("tarnlink-gzip");
    ASSERT_TRUE(platform::create_directories(root_));
    ca_file_ = root_ / path_from_utf8("ca.pem");
    ASSERT_TRUE(platform::write_file(ca_file_, testing::to_pem(pki_.ca.get())));
    cli_ = testing::cli_executable();
    ASSERT_FALSE(cli_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the executable against the server.
  platform::ProcessOutput run(const testing::TlsServer& server, const std::vector<std::string>& words) {
    ScopedEnv url(L"TARNLINK_API_URL", "https://localhost:" + std::to_string(server.port()));
    ScopedEnv ca(L"TARNLINK_API_CA_FILE", path_to_utf8(ca_file_));
    ScopedEnv log(L"TARNLINK_LOG_STYLE", "never");
    std::vector<std::string> argv{cli_};
    argv.insert(argv.end(), words.begin(), words.end());
    auto out = platform::run_process(argv);
    EXPECT_TRUE(out) << out.error().chain();
    return out.value_or(platform::ProcessOutput{});
  }

  testing::LocalPki pki_;
  fs::path root_;
  fs::path ca_file_;
  std::string cli_;
};

TEST_F(GzipProvisioning, ServersListsTheServersOfAGzipReply) {
  testing::TlsServer server(
      pki_.server_key.get(), pki_.server_cert.get(),
      R"([{"host":"a.example","protocols":["wireguard"]},{"host":"b.example","protocols":["open_vpn_udp"]}])", "gzip");
  auto out = run(server, {"servers"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_NE(out.out.find("a.example"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("1 wireguard servers"), std::string::npos) << out.out;
}

TEST_F(GzipProvisioning, ConnectProvisionsFromGzipReplies) {
  const std::string provision = "POST /provision/de1.example.net?type=shared&protocol=wireguard ";
  // Its key is not one: the command stops at the configuration, before
  // any tunnel, wherever it runs.
  const std::string config =
      "[Interface]\nPrivateKey = not-a-key\nAddress = 10.238.0.2/32\n\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 0.0.0.0/0\n"
      "Endpoint = 192.0.2.1:51820\n";
  testing::TlsServer server(pki_.server_key.get(), pki_.server_cert.get(),
                            {{"POST /auth ", R"({"access_token":"acc-1"})"},
                             {provision, fmt::format(R"({{"cert":{}}})", nlohmann::json(config).dump())}},
                            "gzip");
  // The configuration is exported once provisioned: read from the gzip
  // reply, decoded, it is the server's text.
  ScopedEnv tmp(L"TMP", path_to_utf8(root_));
  ScopedEnv temp(L"TEMP", path_to_utf8(root_));
  ScopedEnv exported(L"TARNLINK_EXPORT_CONF", "1");
  auto out = run(server, {"connect", "de1.example.net"});
  const auto requests = server.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), provision + "HTTP/1.1"), requests.end());
  EXPECT_EQ(platform::read_file(root_ / path_from_utf8("tarnlink") / path_from_utf8("exported.conf")).value_or(""),
            config)
      << out.err;
  // It fails later, at the configuration.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("ERROR tarnlink_cli] parsing the provisioned wg-quick config"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace tarnlink::cli
