// The real binary against Debian's wireguard-go, with the recording
// stand-ins for route, netsh and powershell first on PATH.
//
// Two namespaces of the test's own joined by a veth pair (10.233.0.1/24 for
// the server, 10.233.0.2/24 for us). wireguard-go serves 10.234.0.1/24;
// tarnlink-cli runs in the other namespace with the tunnel address
// 10.234.0.2/24 and a split tunnel to 10.234.0.0/24. The kernel's own ping
// then crosses the tunnel both ways. Traffic only ever goes to addresses
// inside these namespaces. Needs root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "wg_server_rig.hpp"

namespace tarnlink {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;


// Control files are handed over whole: written beside and renamed into place.
void put(const std::string& path, const std::string& text) {
  // The temporary ofstream is flushed and closed at the end of this statement, so the ".partial"
  // file holds the whole text before the rename below runs.
  std::ofstream(path + ".partial", std::ios::binary) << text;
  // On POSIX, rename replaces an existing target in one step, so a reader polling `path` sees
  // either the old content or all of `text`, never half of it. Failures of the write or the rename
  // are not checked.
  std::rename((path + ".partial").c_str(), path.c_str());
}

// Polls `pred` every 50 ms until it holds or `limit` runs out. With the default 15 s that is about
// 300 polls.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 15s) {
  // steady_clock, so a change of the wall clock during the test cannot stretch or cut the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return pred();
}

class TunnelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // start answers an empty string on success. Any other answer is the reason to skip rather than
    // fail.
    if (auto why = rig_.start("e2e", 233, 234, root_); !why.empty()) GTEST_SKIP() << why;
    config_ = rig_.client_config(true);
    // standin is handed to the binary as TL_STANDIN_DIR, home as HOME, and helper is where helper
    // mode's control and status files live.
    fs::create_directories(root_ / "standin");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "helper");
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "wireguard-go log:\n%s\n", rig_.server_log().c_str());
    if (HasFailure()) {
      std::fprintf(stderr, "tarnlink-cli output:\n%s\n", output().c_str());
      std::fprintf(stderr, "helper.log:\n%s\n", tt::read_file((root_ / "helper" / "helper.log").string()).c_str());
    }
  }

  // Starts tarnlink-cli in our namespace with the given words.
  pid_t start_cli(const std::vector<std::string>& words, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", rig_.client_ns(), "env", "-u", "XDG_CONFIG_HOME",
                                  "-u", "XDG_DATA_HOME", "-u", "TARNLINK_BACKEND",
                                  "PATH=" + (root_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + (root_ / "home").string(), "TL_STANDIN_DIR=" + (root_ / "standin").string(),
                                  "TMPDIR=" + root_.string(), "TARNLINK_LOG_STYLE=never"};
    // extra_env follows the fixed settings, so env applies it last. That is how
    // TARNLINK_BACKEND=tarngine takes effect after the -u above.
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back(TARNLINK_CLI_PATH);
    argv.insert(argv.end(), words.begin(), words.end());
    // The binary's output goes to cli.log, which output() reads back while the process is still
    // running.
    return tt::spawn(argv, (root_ / "cli.log").string());
  }
  std::string output() const { return tt::read_file((root_ / "cli.log").string()); }

  // Routes and NRPT rules the stand-ins hold.
  nlohmann::json net_state() const {
    auto text = tt::read_file((root_ / "standin" / "state.json").string());
    if (text.empty()) return nlohmann::json::object({{"nrpt", nlohmann::json::array()}, {"routes", nlohmann::json::array()}});
    auto st = nlohmann::json::parse(text);
    return nlohmann::json::object({{"nrpt", st["nrpt"]}, {"routes", st["routes"]}});
  }
  fs::path journal() const { return root_ / "home" / ".config" / "tarnlink" / "tarnlink" / "config" / "netstate.json"; }
  std::string calls() const { return tt::read_file((root_ / "standin" / "calls").string()); }

  tt::TempDir dir_{"e2e"};
  fs::path root_;
  tt::WgServerRig rig_;
  std::string config_;
};

TEST_F(TunnelEndToEnd, ConnectFileCarriesPingsBothWays) {
  const auto before = net_state();
  for (bool no_routes : {true, false}) {
    SCOPED_TRACE(no_routes ? "--no-routes" : "with routes");
    // Clearing the last round's log and call record keeps the "connected" wait and the call checks
    // to this round only.
    std::remove((root_ / "cli.log").c_str());
    std::remove((root_ / "standin" / "calls").c_str());
    put((root_ / "wg.conf").string(), config_);
    std::vector<std::string> words{"connect-file", (root_ / "wg.conf").string()};
    if (no_routes) words.push_back("--no-routes");
    const pid_t pid = start_cli(words, {"TARNLINK_BACKEND=tarngine"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until([&] { return output().find("connected\n") != std::string::npos; })) << output();
    EXPECT_THAT(output(), HasSubstr("WireGuard tunnel up on Tarnlink \u2014 Ctrl-C to disconnect\n"));
    EXPECT_TRUE(tt::WgServerRig::ping(rig_.client_ns(), rig_.server_inner()));
    EXPECT_TRUE(tt::WgServerRig::ping(rig_.server_ns(), rig_.client_inner()));
    if (no_routes) {
      EXPECT_EQ(calls(), "");
      EXPECT_FALSE(fs::exists(journal()));
    } else {
      EXPECT_THAT(calls(), HasSubstr("\"10.234.0.0/24\""));
      EXPECT_TRUE(fs::exists(journal()));
      EXPECT_NE(net_state(), before);
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(tt::wait_bounded(pid, 10s), 0);
    EXPECT_THAT(output(), HasSubstr("disconnecting\u2026\n"));
    EXPECT_EQ(net_state(), before);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

TEST_F(TunnelEndToEnd, HelperModeAsTheGuiDrivesIt) {
  const auto before = net_state();
  const fs::path h = root_ / "helper";
  // With no callback and exceptions off, a missing or half-read file parses to a discarded value
  // instead of throwing, and is_object() then rejects it.
  auto status = [&] { return nlohmann::json::parse(tt::read_file((h / "status.json").string()), nullptr, false); };
  auto status_has = [&](const std::string& iface, uint64_t generation) {
    auto s = status();
    // generation counts the tunnels brought up: 1 for first.conf, 2 after the replacement, 3 after
    // the restart. After stop the interface is empty while the generation stays.
    return s.is_object() && s["interface"] == iface && s["generation"] == generation;
  };
  put((h / "first.conf").string(), config_);
  // gui.alive holds Unix seconds. The next test shows that a value 25 s old makes the helper end,
  // so it is refreshed before each step.
  put((h / "gui.alive").string(), std::to_string(std::time(nullptr)));
  const pid_t pid = start_cli({"helper", (h / "first.conf").string()}, {"TARNLINK_BACKEND=tarngine"});
  ASSERT_GT(pid, 0);
  auto keep_gui_alive = [&] { put((h / "gui.alive").string(), std::to_string(std::time(nullptr))); };

  // This waits for a handshake, not only for the interface, before any ping is sent.
  ASSERT_TRUE(wait_until([&] { return status_has("Tarnlink", 1) && !status()["last_handshake_secs"].is_null(); }))
      << tt::read_file((h / "helper.log").string());
  EXPECT_TRUE(fs::exists(journal()));
  EXPECT_TRUE(tt::WgServerRig::ping(rig_.client_ns(), rig_.server_inner()));
  EXPECT_TRUE(tt::WgServerRig::ping(rig_.server_ns(), rig_.client_inner()));
  // The counters reach status.json with its next write.
  EXPECT_TRUE(wait_until([&] {
    auto s = status();
    return s.is_object() && s["tx_bytes"].get<uint64_t>() > 0 && s["rx_bytes"].get<uint64_t>() > 0;
  }));
  EXPECT_EQ(status()["config_fingerprint"].get<std::string>().size(), 16u);

  // A new configuration replaces the tunnel.
  keep_gui_alive();
  put((h / "tunnel.conf").string(), config_ + "\n");
  ASSERT_TRUE(wait_until([&] { return status_has("Tarnlink", 2) && !status()["last_handshake_secs"].is_null(); }));
  EXPECT_TRUE(tt::WgServerRig::ping(rig_.client_ns(), rig_.server_inner()));

  // Stop: network state back as before, the journal gone.
  keep_gui_alive();
  put((h / "stop").string(), "");
  // A stopped tunnel shows as an empty interface, with the generation still at 2.
  ASSERT_TRUE(wait_until([&] { return status_has("", 2); }));
  EXPECT_EQ(net_state(), before);
  EXPECT_FALSE(fs::exists(journal()));

  // Up again, then quit.
  keep_gui_alive();
  put((h / "tunnel.conf").string(), config_);
  ASSERT_TRUE(wait_until([&] { return status_has("Tarnlink", 3); }));
  put((h / "quit").string(), "");
  EXPECT_EQ(tt::wait_bounded(pid, 15s), 0);
  EXPECT_EQ(net_state(), before);
  EXPECT_FALSE(fs::exists(journal()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // After quit, only the test's gui.alive and the log may remain. first.conf, tunnel.conf, the
  // control files and status.json must all be gone.
  EXPECT_EQ(left, (std::vector<std::string>{"gui.alive", "helper.log"}));
  const auto log = tt::read_file((h / "helper.log").string());
  EXPECT_THAT(log, HasSubstr("helper: WireGuard tunnel up on Tarnlink\n"));
  EXPECT_THAT(log, HasSubstr("helper: replacing the active tunnel with the newly requested server\n"));
  EXPECT_THAT(log, HasSubstr("helper: disconnect requested \u2014 tearing the tunnel down\n"));
}

TEST_F(TunnelEndToEnd, HelperEndsOnStaleGuiAndOnSigterm) {
  const auto before = net_state();
  const fs::path h = root_ / "helper";
  for (bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "stale gui.alive" : "SIGTERM");
    put((h / "c.conf").string(), config_);
    // The stale case back-dates the heartbeat by 25 s and sends no signal, so the helper has to
    // notice this and exit with 0 by itself.
    put((h / "gui.alive").string(), std::to_string(std::time(nullptr) - (stale ? 25 : 0)));
    const pid_t pid = start_cli({"helper", (h / "c.conf").string()}, {"TARNLINK_BACKEND=tarngine"});
    ASSERT_GT(pid, 0);
    // The journal's existence shows the tunnel is up before the helper is made to end.
    ASSERT_TRUE(wait_until([&] { return fs::exists(journal()); })) << tt::read_file((h / "helper.log").string());
    if (!stale) ::kill(pid, SIGTERM);
    EXPECT_EQ(tt::wait_bounded(pid, 20s), 0);
    EXPECT_EQ(net_state(), before);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_FALSE(fs::exists(h / "status.json"));
    // The helper's own helper.alive must be removed on both ways out, like status.json.
    EXPECT_FALSE(fs::exists(h / "helper.alive"));
  }
}

}  // namespace
}  // namespace tarnlink
