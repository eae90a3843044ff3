// The foreground runner and connect-file in-process, with a fake tunnel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "main/provisioning.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;

// Shared through shared_ptr by the hooks and every FakeTunnel. printed gathers all print output,
// calls logs connect and stop in order, and polls counts last_error calls.
struct Record {
  std::mutex mutex;
  std::string printed;
  std::vector<std::string> calls;
  int polls = 0;
};

// A tunnel that turns healthy on its second poll and can fail or ask the
// runner to stop after some polls.
class FakeTunnel : public tunnel::TunnelImpl {
 public:
  // fail_at and stop_at are poll counts. stop is a copy of the runner's StopFlag, so setting it
  // ends the run.
  FakeTunnel(std::shared_ptr<Record> rec, std::optional<int> fail_at, std::optional<int> stop_at, StopFlag stop)
      : rec_(std::move(rec)), fail_at_(fail_at), stop_at_(stop_at), stop_(std::move(stop)) {}
  tunnel::TunnelKind kind() const override { return tunnel::TunnelKind::WireGuard; }
  const std::string& interface_name() const override { return name_; }
  std::optional<std::string> last_error() const override {
    // Only this method advances polls: the nth call sets the stop flag once n reaches stop_at and
    // reports the error once n reaches fail_at. With stop_at 4, the fourth call sets the flag.
    int n = ++rec_->polls;
    if (stop_at_ && n >= *stop_at_) stop_.set();
    if (fail_at_ && n >= *fail_at_) return "peer vanished";
    return std::nullopt;
  }
  // Healthy only after last_error has been called at least twice.
  bool is_healthy() const override { return rec_->polls >= 2; }
  tunnel::TunnelStats stats() const override { return {10, 20, 1500ms}; }
  // Logged so tests can see that the runner stopped the tunnel after connecting.
  void stop() override { rec_->calls.push_back("stop"); }

 private:
  std::shared_ptr<Record> rec_;
  std::optional<int> fail_at_, stop_at_;
  StopFlag stop_;
  std::string name_ = "tl0";
};

ForegroundHooks fake_hooks(std::shared_ptr<Record> rec, std::optional<int> fail_at, std::optional<int> stop_at) {
  ForegroundHooks h;
  // No console handler and a 1 ms poll period let the runner loop quickly inside the test process.
  h.install_console_handler = false;
  h.poll_period = 1ms;
  // Copied out of h before the lambda captures it, so each FakeTunnel sets the same flag the
  // runner watches.
  StopFlag stop = h.stop;
  // The passphrase arrives in wiped storage, as the runner carries it.
  h.connect = [rec, fail_at, stop_at, stop](std::string_view text, std::optional<crypto::SecretString> pass,
                                            bool no_routes) -> Result<tunnel::Tunnel> {
    rec->calls.push_back(fmt::format("connect {} {} {}", text, pass ? pass->view() : "<none>", no_routes));
    // The text "bad" yields a parse error with context, so the runner's error path can be checked.
    if (text == "bad") return fail(Error::msg("invalid value for PrivateKey: x").context("parsing config"));
    return tunnel::Tunnel(std::make_unique<FakeTunnel>(rec, fail_at, stop_at, stop));
  };
  h.print = [rec](std::string_view s) { rec->printed += s; };
  return h;
}

TEST(ForegroundRunner, ReportsUpConnectedOnceAndStopsOnTheFlag) {
  auto rec = std::make_shared<Record>();
  // The fourth poll sets the stop flag. "connected" appears once even though the tunnel reports
  // healthy from the second poll on.
  ASSERT_TRUE(run_foreground_with("cfg", "pw", false, fake_hooks(rec, std::nullopt, 4)));
  EXPECT_EQ(rec->printed,
            "WireGuard tunnel up on tl0 \u2014 Ctrl-C to disconnect\nconnected\ndisconnecting\u2026\n");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"connect cfg pw false", "stop"}));
}

TEST(ForegroundRunner, TunnelFailureIsPrintedAndStillSucceeds) {
  auto rec = std::make_shared<Record>();
  // fail_at 1 makes the very first poll fail, so "connected" never prints, yet the runner still
  // succeeds and stops the tunnel.
  ASSERT_TRUE(run_foreground_with("cfg", std::nullopt, true, fake_hooks(rec, 1, std::nullopt)));
  EXPECT_EQ(rec->printed,
            "WireGuard tunnel up on tl0 \u2014 Ctrl-C to disconnect\ntunnel failed: peer vanished\ndisconnecting\u2026\n");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"connect cfg <none> true", "stop"}));
}

TEST(ForegroundRunner, ConnectErrorIsReturnedUnchanged) {
  auto rec = std::make_shared<Record>();
  auto r = run_foreground_with("bad", std::nullopt, false, fake_hooks(rec, std::nullopt, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "parsing config: invalid value for PrivateKey: x");
  // Connect failed, so not even the "tunnel up" line is printed.
  EXPECT_EQ(rec->printed, "");
}

TEST(ConnectFile, PassesTextPassphraseAndRoutesFlag) {
  testing::TempDir dir("connect-file");
  testing::write_text(dir / "c.conf", "profile text");
  // The old TARNLINK_KEY_PASSPHRASE is saved because setenv changes the whole process environment
  // and it must be restored afterwards.
  const char* old = std::getenv("TARNLINK_KEY_PASSPHRASE");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  struct Case {
    std::optional<std::string> env;
    bool no_routes;
    std::string want;
  };
  // Set, set-but-empty and unset: the empty case passes an empty passphrase, which shows as two
  // spaces in the log.
  const Case cases[] = {
      {"s3cret", true, "connect profile text s3cret true"},
      {"", false, "connect profile text  false"},  // empty counts as an empty passphrase
      {std::nullopt, false, "connect profile text <none> false"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("TARNLINK_KEY_PASSPHRASE", c.env->c_str(), 1);
    } else {
      ::unsetenv("TARNLINK_KEY_PASSPHRASE");
    }
    auto rec = std::make_shared<Record>();
    ASSERT_TRUE(run_connect_file_with((dir / "c.conf").string(), c.no_routes, fake_hooks(rec, std::nullopt, 1)));
    // Checked before calls[0] is read.
    ASSERT_FALSE(rec->calls.empty());
    EXPECT_EQ(rec->calls[0], c.want);
  }
  if (saved) {
    ::setenv("TARNLINK_KEY_PASSPHRASE", saved->c_str(), 1);
  } else {
    ::unsetenv("TARNLINK_KEY_PASSPHRASE");
  }

  auto rec = std::make_shared<Record>();
  std::string missing = (dir / "missing.conf").string();
  // A missing file fails with "reading <path>" before connect is ever called.
  auto r = run_connect_file_with(missing, false, fake_hooks(rec, std::nullopt, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading " + missing);
  EXPECT_TRUE(rec->calls.empty());
}

}  // namespace
}  // namespace tarnlink::cli
