// The userspace WireGuard pump against Debian's wireguard-go as the server.
//
// Two namespaces of the test's own joined by a veth pair (10.231.0.1/24 in
// "a", 10.231.0.2/24 in "b"). wireguard-go runs in "a" with the tunnel
// address 10.232.0.1; in "b" the test opens the TUN device (10.232.0.2/24)
// from the network plan and starts the pump there. The kernel's own ping
// then goes through both in each direction. Traffic only ever goes to
// addresses inside these namespaces. Needs root; skipped otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "pump_rig.hpp"

namespace tarnlink::tunnel {
namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
using namespace tt::pump_rig;

class PumpWireguardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = tt::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/ping"})
      if (!tt::executable_exists(tool)) GTEST_SKIP() << tool << " missing";

    dir_.emplace();
    ASSERT_FALSE(dir_->path().empty());
    pair_.emplace("tlk-pump-a-", "tlk-pump-b-", std::string(kOuterA) + "/24", std::string(kOuterB) + "/24");
    ASSERT_TRUE(pair_->ok()) << "cannot set up the namespaces";

    const wg::Key server_priv = wg::x25519_generate();
    our_priv_ = wg::x25519_generate();
    ASSERT_TRUE(wg::x25519_public(server_priv, server_pub_));
    ASSERT_TRUE(wg::x25519_public(our_priv_, our_pub_));
    server_.emplace(pair_->a(), tt::unique_name("tlkwg"), dir_->path(), std::string(kInnerA) + "/24", kServerPort,
                    server_priv);
  }

  void TearDown() override {
    if (pump_) stop_pump(std::move(*pump_));
    pump_.reset();
    if (HasFailure() && server_) std::fprintf(stderr, "wireguard-go log:\n%s\n", server_->log().c_str());
    server_.reset();
    pair_.reset();
    dir_.reset();
  }

  bool start_server(const std::vector<std::string>& peer_extra = {}) {
    return server_->start() && server_->set_peer(our_pub_, std::string(kInnerB) + "/32", peer_extra);
  }

  void start_pump_in_b() {
    auto pump = start_pump_in(pair_->b(), client_config(our_priv_, server_pub_));
    ASSERT_TRUE(pump) << pump.error().chain();
    pump_.emplace(std::move(*pump));
  }

  // The pump's UDP port, read from the socket table of "b" (its only socket).
  uint16_t our_port() {
    auto [code, out] = tt::run_output({"ip", "netns", "exec", pair_->b(), "ss", "-Huan"}, dir_->path());
    std::istringstream lines(out);
    std::string state, recvq, sendq, local;
    while (lines >> state >> recvq >> sendq >> local) {
      if (local.rfind(kOuterB, 0) == 0) return static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
      std::getline(lines, state);
    }
    ADD_FAILURE() << "no UDP socket in " << pair_->b() << ": " << out;
    return 0;
  }

  // ping from namespace `ns`: `count` echoes, or with `deadline_s` until the
  // first reply. Answers ping's exit code (0: replies came back).
  int ping(const std::string& ns, const char* to, const std::string& count, const std::string& deadline_s = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "ping", "-n", "-c", count, "-W", "2"};
    if (!deadline_s.empty()) argv.insert(argv.end(), {"-w", deadline_s});
    argv.push_back(to);
    return tt::run(argv, (dir_->path() / "ping.log").string(), 60s);
  }

  std::optional<tt::TempDir> dir_;
  std::optional<tt::NetnsPair> pair_;
  std::optional<tt::WireguardGo> server_;
  wg::Key our_priv_{}, our_pub_{}, server_pub_{};
  std::optional<WgPump> pump_;
};

TEST_F(PumpWireguardGo, WeInitiatePingBothWaysAndRecoverFromAPeerRestart) {
  ASSERT_TRUE(start_server());
  ASSERT_NO_FATAL_FAILURE(start_pump_in_b());

  EXPECT_EQ(ping(pair_->b(), kInnerA, "3"), 0) << "from our side";
  EXPECT_EQ(ping(pair_->a(), kInnerB, "3"), 0) << "from the server's side";
  TunnelStats st = pump_stats(*pump_);
  ASSERT_TRUE(st.last_handshake);
  EXPECT_GT(st.tx_bytes, 0u);
  EXPECT_GT(st.rx_bytes, 0u);

  // A fresh wireguard-go knows nothing of our session: its data is dropped
  // there until the pump, hearing nothing back, handshakes again.
  server_->stop();
  ASSERT_TRUE(start_server());
  EXPECT_EQ(ping(pair_->b(), kInnerA, "1", "45"), 0) << "no recovery after the peer restarted";
  EXPECT_EQ(ping(pair_->a(), kInnerB, "3"), 0);
}

TEST_F(PumpWireguardGo, ThePeerInitiates) {
  // Our first initiation meets a closed port (the ICMP error must not end
  // the receiving thread); the server then knows our endpoint and pings
  // before we send anything.
  ASSERT_NO_FATAL_FAILURE(start_pump_in_b());
  const uint16_t port = our_port();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(start_server({"endpoint", std::string(kOuterB) + ":" + std::to_string(port)}));
  EXPECT_EQ(ping(pair_->a(), kInnerB, "3"), 0) << "from the server's side";
  EXPECT_EQ(ping(pair_->b(), kInnerA, "3"), 0) << "from our side";
  EXPECT_TRUE(pump_stats(*pump_).last_handshake);
}

}  // namespace
}  // namespace tarnlink::tunnel
