// The real binary's OpenVPN tunnel against Debian's openvpn 2.6: connect-file
// with and without network changes (the recording stand-ins for route, netsh
// and powershell first on PATH), connect --openvpn with the profile from the
// local provisioning API, pings through the tunnel both ways, also across
// the server's renegotiations, Ctrl-C and the exit notification the server
// sees. Traffic only ever goes to addresses inside the test's own
// namespaces. Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "openvpn_server_rig.hpp"
#include "provisioning_rig.hpp"
#include "support/subprocess.hpp"

namespace tarnlink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What openvpn 2.6 logs (at verb 4) for each data-channel key it installs:
// once for the first negotiation and once for every renegotiation completed.
const std::string kNewDataKey = "Outgoing Data Channel: Cipher";

bool ping(const std::string& ns, const std::string& to) {
  return tt::run({"ip", "netns", "exec", ns, "ping", "-c", "2", "-W", "2", "-i", "0.2", to}, "/dev/null", 15s) == 0;
}

class OpenVpnTunnelEndToEnd : public ::testing::Test {
 protected:
  void start_server(tt::OpenVpnServerOptions options, const std::string& profile_extra = {}) {
    root_ = dir_.path();
    TLK_START_OPENVPN_RIG(rig_, "ote", 247, 248, options, root_ / "server");
    fs::create_directories(root_ / "standin");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    for (const char* name : {"route", "netsh", "powershell"}) {
      fs::create_symlink(fs::path(TARNLINK_TEST_DATA) / "netconfig" / "standin.py", root_ / "bin" / name);
    }
    std::ofstream(root_ / "client.ovpn") << rig_.client_profile(rig_.server_address(), tt::OpenVpnServerRig::kPort)
                                         << profile_extra;
  }
  void SetUp() override { fs::create_directories(dir_.path() / "server"); }
  void TearDown() override {
    // A test that stopped half-way leaves the binary running: end it by its
    // pid (still our unreaped child while waitpid says it runs).
    int status = 0;
    if (cli_pid_ > 0 && ::waitpid(cli_pid_, &status, WNOHANG) == 0) {
      ::kill(cli_pid_, SIGINT);
      tt::wait_bounded(cli_pid_, 15s);
    }
    if (HasFailure()) {
      std::fprintf(stderr, "openvpn log:\n%s\n", rig_.server_log().c_str());
      std::fprintf(stderr, "tarnlink-cli output:\n%s\n", output().c_str());
    }
  }

  // Runs the binary in the client namespace with `env` added to its
  // environment.
  pid_t start_cli(const std::vector<std::string>& words, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{"ip",
                                  "netns",
                                  "exec",
                                  rig_.client_ns(),
                                  "env",
                                  "-u",
                                  "XDG_CONFIG_HOME",
                                  "-u",
                                  "XDG_DATA_HOME",
                                  "PATH=" + (root_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + (root_ / "home").string(),
                                  "TL_STANDIN_DIR=" + (root_ / "standin").string(),
                                  "TMPDIR=" + root_.string(),
                                  "TARNLINK_LOG_STYLE=never"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(TARNLINK_CLI_PATH);
    argv.insert(argv.end(), words.begin(), words.end());
    cli_pid_ = tt::spawn(argv, (root_ / "cli.log").string());
    return cli_pid_;
  }
  // Waits (bounded) for the binary to say the tunnel is connected.
  bool comes_up() const {
    return tt::eventually([&] { return output().find("connected\n") != std::string::npos; }, 30s);
  }
  std::string output() const { return tt::read_file((root_ / "cli.log").string()); }
  std::string calls() const { return tt::read_file((root_ / "standin" / "calls").string()); }
  // The routes and NRPT rules the stand-ins hold.
  nlohmann::json standin_state() const {
    auto text = tt::read_file((root_ / "standin" / "state.json").string());
    auto empty = nlohmann::json::array();
    if (text.empty()) return nlohmann::json::object({{"nrpt", empty}, {"routes", empty}});
    auto st = nlohmann::json::parse(text);
    return nlohmann::json::object({{"nrpt", st["nrpt"]}, {"routes", st["routes"]}});
  }
  // Pings through the tunnel both ways: from the client to the server's
  // tunnel address, and from the server to the client's, whose last octet
  // is `client_host`.
  void expect_pings_both_ways(const std::string& client_host = "2") const {
    EXPECT_TRUE(ping(rig_.client_ns(), rig_.server_tunnel_address()));
    const std::string& server = rig_.server_tunnel_address();
    EXPECT_TRUE(ping(rig_.server_ns(), server.substr(0, server.size() - 1) + client_host));
  }
  // Ctrl-C: the binary stops the tunnel and exits with status 0.
  void expect_clean_exit_on_ctrl_c(pid_t pid) const {
    ::kill(pid, SIGINT);
    EXPECT_EQ(tt::wait_bounded(pid, 15s), 0);
    EXPECT_THAT(output(), HasSubstr("openvpn: stopped"));
  }
  fs::path journal() const { return root_ / "home" / ".config" / "tarnlink" / "tarnlink" / "config" / "netstate.json"; }

  tt::TempDir dir_{"ovpn-e2e"};
  fs::path root_;
  tt::OpenVpnServerRig rig_;
  pid_t cli_pid_ = -1;
};

TEST_F(OpenVpnTunnelEndToEnd, ConnectFileCarriesPingsBothWaysAndSaysGoodbye) {
  tt::OpenVpnServerOptions options;
  options.wrap = tt::OvpnWrap::TlsCrypt;
  start_server(options);
  if (IsSkipped() || HasFailure()) return;
  for (bool no_routes : {true, false}) {
    SCOPED_TRACE(no_routes ? "--no-routes" : "with routes");
    std::remove((root_ / "cli.log").c_str());
    std::remove((root_ / "standin" / "calls").c_str());
    std::vector<std::string> words{"connect-file", (root_ / "client.ovpn").string()};
    if (no_routes) words.push_back("--no-routes");
    const auto exits_before = count(rig_.server_log(), "remote-exit");
    const pid_t pid = start_cli(words);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(comes_up()) << output();
    EXPECT_THAT(output(), HasSubstr("openvpn: negotiated AES-256-GCM"));
    expect_pings_both_ways();
    if (no_routes) {
      EXPECT_EQ(calls(), "");
      EXPECT_FALSE(fs::exists(journal()));
    } else {
      EXPECT_FALSE(calls().empty());
      EXPECT_TRUE(fs::exists(journal()));
    }
    expect_clean_exit_on_ctrl_c(pid);
    EXPECT_FALSE(fs::exists(journal()));
    // The server learns of the exit at once instead of waiting out its
    // keep-alive time-out.
    EXPECT_TRUE(tt::eventually([&] { return count(rig_.server_log(), "remote-exit") > exits_before; }, 10s))
        << rig_.server_log();
  }
}

// One server variant per case, each on a rig of its own: the tunnel comes up,
// says what it negotiated, carries pings both ways and stops cleanly.
struct ServerVariant {
  std::string name;
  tt::OpenVpnServerOptions options;
  std::string profile_extra;
  std::vector<std::string> negotiated;  // each must appear in the output
  std::string client_inner_host = "2";  // the last octet the server hands out
  std::string route_seen;               // with routes: a pushed route the stand-ins must record
  std::string server_log_has;           // what the server must have said
  // net30 puts the server's address outside the client's own subnet; the
  // pushed route that reaches it is left out under --no-routes, so the test
  // adds it itself.
  bool route_to_server = false;
};

std::vector<ServerVariant> server_variants() {
  std::vector<ServerVariant> v;
  {
    ServerVariant c{"CbcSha256TlsAuthNet30"};
    c.options.wrap = tt::OvpnWrap::TlsAuth;
    c.options.auth = "SHA256";
    c.options.data_ciphers = "AES-128-CBC";
    c.options.topology = "net30";
    c.profile_extra = "data-ciphers AES-128-CBC\n";
    c.negotiated = {"openvpn: negotiated AES-128-CBC"};
    // net30 gives the first client the second /30 of the pool.
    c.client_inner_host = "6";
    c.route_to_server = true;
    v.push_back(c);
  }
  {
    ServerVariant c{"CompressStub"};
    c.options.extra_directives = {"compress stub"};
    c.profile_extra = "compress stub\n";
    c.negotiated = {"openvpn: negotiated AES-256-GCM"};
    v.push_back(c);
  }
  {
    ServerVariant c{"CompLzoNo"};
    c.options.extra_directives = {"comp-lzo no"};
    c.profile_extra = "comp-lzo no\n";
    c.negotiated = {"openvpn: negotiated AES-256-GCM"};
    v.push_back(c);
  }
  {
    ServerVariant c{"PushedCompressStubV2"};
    c.options.extra_directives = {"compress stub-v2", "push \"compress stub-v2\""};
    c.negotiated = {"openvpn: negotiated AES-256-GCM"};
    v.push_back(c);
  }
  {
    // openvpn 2.6 pushes a peer-id by default and the data channel then
    // runs DATA_V2.
    ServerVariant c{"DataV2PushedPeerId"};
    c.negotiated = {"peer-id Some("};
    v.push_back(c);
  }
  {
    // Far more than one control message's worth of settings: the server
    // sends the reply in continued parts.
    ServerVariant c{"ContinuedPushReply"};
    for (int i = 0; i < 50; ++i) {
      c.options.extra_directives.push_back("push \"route 10.199." + std::to_string(i) + ".0 255.255.255.0\"");
    }
    c.negotiated = {"openvpn: negotiated AES-256-GCM"};
    c.route_seen = "10.199.49.0";
    c.server_log_has = "push-continuation 2";
    v.push_back(c);
  }
  return v;
}

class OpenVpnServerVariants : public OpenVpnTunnelEndToEnd, public ::testing::WithParamInterface<ServerVariant> {};

TEST_P(OpenVpnServerVariants, TunnelCarriesPingsBothWays) {
  const ServerVariant& c = GetParam();
  start_server(c.options, c.profile_extra);
  if (IsSkipped() || HasFailure()) return;
  std::vector<std::string> words{"connect-file", (root_ / "client.ovpn").string()};
  if (c.route_seen.empty()) words.push_back("--no-routes");
  const pid_t pid = start_cli(words);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(comes_up()) << output();
  for (const auto& line : c.negotiated) EXPECT_THAT(output(), HasSubstr(line));
  if (!c.server_log_has.empty()) {
    EXPECT_THAT(rig_.server_log(), HasSubstr(c.server_log_has));
  }
  if (c.route_to_server) {
    EXPECT_EQ(tt::run({"ip", "netns", "exec", rig_.client_ns(), "ip", "route", "replace", rig_.server_tunnel_address(),
                       "dev", "Tarnlink"},
                      "/dev/null", 10s),
              0);
  }
  expect_pings_both_ways(c.client_inner_host);
  if (!c.route_seen.empty()) {
    EXPECT_THAT(calls(), HasSubstr(c.route_seen));
  }
  expect_clean_exit_on_ctrl_c(pid);
  EXPECT_FALSE(fs::exists(journal()));
}

INSTANTIATE_TEST_SUITE_P(Matrix, OpenVpnServerVariants, ::testing::ValuesIn(server_variants()),
                         [](const auto& param_info) { return param_info.param.name; });

// The server goes silent (stopped, not ended): the pushed ping-restart limit
// runs out and the tunnel ends by itself; the foreground runner then exits.
TEST_F(OpenVpnTunnelEndToEnd, SilentServerEndsTheTunnelAtPingRestart) {
  tt::OpenVpnServerOptions options;
  options.keepalive = "keepalive 1 5";
  start_server(options);
  if (IsSkipped() || HasFailure()) return;
  const pid_t pid = start_cli({"connect-file", (root_ / "client.ovpn").string(), "--no-routes"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(comes_up()) << output();
  ASSERT_EQ(::kill(rig_.pid(), SIGSTOP), 0);
  const auto stopped_at = std::chrono::steady_clock::now();
  const int status = tt::wait_bounded(pid, 25s);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  ::kill(rig_.pid(), SIGCONT);
  EXPECT_EQ(status, 0) << output();
  EXPECT_LT(took, 15s) << output();
  EXPECT_FALSE(fs::exists(journal()));
}

// The server renegotiates on its own every 30 s (openvpn picks each time
// between 90 % and all of reneg-sec) while pings run through the tunnel five
// times a second: the tunnel follows every key change and loses at most a
// couple of pings to them.
TEST_F(OpenVpnTunnelEndToEnd, ServerRenegotiationsUnderSteadyPing) {
  tt::OpenVpnServerOptions options;
  options.extra_directives = {"reneg-sec 30"};
  start_server(options);
  if (IsSkipped() || HasFailure()) return;
  const pid_t pid = start_cli({"connect-file", (root_ / "client.ovpn").string(), "--no-routes"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(comes_up()) << output();
  const auto keys_before = count(rig_.server_log(), kNewDataKey);

  // 350 pings, one every 200 ms: 70 s, across two renegotiations at least.
  const auto [code, report] = tt::run_output({"ip", "netns", "exec", rig_.client_ns(), "ping", "-n", "-q", "-c", "350",
                                              "-i", "0.2", "-W", "2", rig_.server_tunnel_address()},
                                             root_.string(), 100s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) << report;
  const int sent = std::stoi(m[1]), received = std::stoi(m[2]);
  const auto renegotiations = count(rig_.server_log(), kNewDataKey) - keys_before;
  std::printf("pings sent %d, lost %d; server renegotiations %zu\n", sent, sent - received, renegotiations);
  EXPECT_EQ(sent, 350);
  EXPECT_LE(sent - received, 2) << report;
  EXPECT_GE(renegotiations, 2u) << rig_.server_log();
  // The client followed the server to new key ids.
  EXPECT_GE(count(output(), "renegotiating (server initiated) under key-id"), 2u);
  EXPECT_THAT(output(), HasSubstr("under key-id 2"));

  // Still healthy afterwards, both ways, and it stops cleanly.
  EXPECT_THAT(output(), ::testing::Not(HasSubstr("tunnel failed")));
  expect_pings_both_ways();
  expect_clean_exit_on_ctrl_c(pid);
  EXPECT_TRUE(tt::eventually([&] { return count(rig_.server_log(), "remote-exit") > 0; }, 10s));
}

// connect --openvpn as a user runs it: the local provisioning API hands out
// the server's profile with its key encrypted under the device token, and
// lists a DNS resolver for the host. The binary decrypts and patches the
// profile, applies its routes and DNS through the stand-ins and
// carries pings both ways; Ctrl-C rolls all of it back and the server hears
// the client leave.
TEST_F(OpenVpnTunnelEndToEnd, ConnectProvisionedProfileRollsBackOnCtrlC) {
  tt::OpenVpnServerOptions options;
  options.wrap = tt::OvpnWrap::TlsCrypt;
  start_server(options);
  if (IsSkipped() || HasFailure()) return;
  fs::create_directories(root_ / "api");
  tt::ProvisioningApi api(root_ / "api", rig_.client_ns());
  const std::string token = "4f1c-device-token";
  const std::string profile = rig_.client_profile(rig_.server_address(), tt::OpenVpnServerRig::kPort, token);
  ASSERT_THAT(profile, HasSubstr("ENCRYPTED PRIVATE KEY"));
  const std::string resolver = rig_.server_tunnel_address();
  api.serve_openvpn(profile, resolver, token);
  const auto before = standin_state();

  const pid_t pid = start_cli({"connect", tt::ProvisioningApi::kHost, "--openvpn"}, api.env());
  ASSERT_GT(pid, 0);
  const bool up = comes_up();
  if (!up) api.print_requests();
  ASSERT_TRUE(up) << output();
  EXPECT_THAT(output(), HasSubstr("OpenVPN tunnel up on Tarnlink"));
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_NE(standin_state(), before);
  // The cluster's resolver became the tunnel's DNS.
  EXPECT_THAT(calls(), HasSubstr(resolver));
  expect_pings_both_ways();

  expect_clean_exit_on_ctrl_c(pid);
  EXPECT_THAT(output(), HasSubstr("disconnecting\u2026\n"));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(standin_state(), before);
  EXPECT_TRUE(tt::eventually([&] { return count(rig_.server_log(), "remote-exit") > 0; }, 10s)) << rig_.server_log();
}

// Helper mode as the GUI drives it, with an OpenVPN profile: up, pings, a
// stop that puts the stand-ins' state back as it was, then quit.
TEST_F(OpenVpnTunnelEndToEnd, HelperModeBringsAnOpenVpnTunnelUpAndDown) {
  start_server({});
  if (IsSkipped() || HasFailure()) return;
  const fs::path h = root_ / "helper";
  fs::create_directories(h);
  auto status = [&] { return nlohmann::json::parse(tt::read_file((h / "status.json").string()), nullptr, false); };
  auto status_has = [&](const std::string& iface, std::uint64_t generation) {
    auto s = status();
    return s.is_object() && s["interface"] == iface && s["generation"] == generation;
  };
  const auto before = standin_state();
  fs::copy_file(root_ / "client.ovpn", h / "first.ovpn");
  tt::write_text_atomically(h / "gui.alive", std::to_string(std::time(nullptr)));
  const pid_t pid = start_cli({"helper", (h / "first.ovpn").string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(tt::eventually([&] { return status_has("Tarnlink", 1); }, 30s))
      << tt::read_file((h / "helper.log").string());
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_NE(standin_state(), before);
  expect_pings_both_ways();

  tt::write_text_atomically(h / "gui.alive", std::to_string(std::time(nullptr)));
  tt::write_text_atomically(h / "stop", "");
  ASSERT_TRUE(tt::eventually([&] { return status_has("", 1); }, 30s)) << tt::read_file((h / "helper.log").string());
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(standin_state(), before);
  tt::write_text_atomically(h / "quit", "");
  EXPECT_EQ(tt::wait_bounded(pid, 15s), 0);
  EXPECT_EQ(standin_state(), before);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_TRUE(tt::eventually([&] { return count(rig_.server_log(), "remote-exit") > 0; }, 10s));
}

// Bring-up failures: connect-file gives up with the reason and a failing
// exit status, and leaves no network changes behind.
struct RefusedCase {
  std::string name;
  tt::OpenVpnServerOptions options;
  std::string profile_extra;
  std::string reason;  // in the output
};

std::vector<RefusedCase> refused_cases() {
  std::vector<RefusedCase> v;
  {
    // A certificate for clients only may not stand in for the server.
    RefusedCase c{"ServerCertWithoutServerAuth"};
    c.options.server_eku = tt::Eku::ClientAuth;
    c.reason = "unsuitable certificate purpose";
    v.push_back(c);
  }
  {
    RefusedCase c{"AuthFailed"};
    c.options.extra_directives = {"script-security 2", "auth-user-pass-verify /bin/false via-file"};
    c.profile_extra = "auth-user-pass\n";
    c.reason = "the server rejected the credentials (AUTH_FAILED)";
    v.push_back(c);
  }
  return v;
}

class OpenVpnRefusedBringUp : public OpenVpnTunnelEndToEnd, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(OpenVpnRefusedBringUp, ConnectFileFailsWithTheReason) {
  const RefusedCase& c = GetParam();
  start_server(c.options, c.profile_extra);
  if (IsSkipped() || HasFailure()) return;
  const pid_t pid = start_cli({"connect-file", (root_ / "client.ovpn").string()});
  ASSERT_GT(pid, 0);
  const int status = tt::wait_bounded(pid, 40s);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1) << "did not give up in time";
  EXPECT_THAT(output(), HasSubstr(c.reason));
  EXPECT_THAT(output(), ::testing::Not(HasSubstr("connected\n")));
  EXPECT_EQ(calls(), "");
  EXPECT_FALSE(fs::exists(journal()));
}

INSTANTIATE_TEST_SUITE_P(Matrix, OpenVpnRefusedBringUp, ::testing::ValuesIn(refused_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tarnlink
