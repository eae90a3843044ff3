// The helper loop in-process, with a fake tunnel behind its hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc/ipc.hpp"
#include "main/dispatch.hpp"
#include "main/helper.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
using tarnlink::testing::eventually;
using tarnlink::testing::TempDir;
using tarnlink::testing::write_text;
using tarnlink::testing::write_text_atomically;
namespace fs = std::filesystem;

// What the fake tunnels did, shared with the test.
struct Ledger {
  // Guards both events and fail_next, because the connect hook and FakeTunnel::stop run on the
  // helper thread while the test reads and sets them.
  std::mutex mutex;
  std::vector<std::string> events;
  std::optional<std::string> fail_next;  // the next tunnel reports this failure
  void add(std::string e) {
    std::lock_guard l(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so the test can compare it while the helper thread may
  // still be appending.
  std::vector<std::string> snapshot() {
    std::lock_guard l(mutex);
    return events;
  }
};

// Each instance writes "stop <name>" to the shared ledger when stopped, so the ledger shows every
// connect paired with its stop in order.
class FakeTunnel : public tunnel::TunnelImpl {
 public:
  FakeTunnel(std::shared_ptr<Ledger> ledger, std::string name, std::optional<std::string> failure)
      : ledger_(std::move(ledger)), name_(std::move(name)), failure_(std::move(failure)) {}
  tunnel::TunnelKind kind() const override { return tunnel::TunnelKind::WireGuard; }
  const std::string& interface_name() const override { return name_; }
  // Returns the failure fixed at construction; FailedApplyAndReportedFailureReachErrorTxt expects
  // the helper to write it to error.txt and stop the tunnel.
  std::optional<std::string> last_error() const override { return failure_; }
  bool is_healthy() const override { return true; }
  // These fixed counters surface in status.json as tx_bytes 100, rx_bytes 200 and
  // last_handshake_secs 3, which AppliesReplacesStopsAndQuits checks.
  tunnel::TunnelStats stats() const override { return {100, 200, 3s}; }
  void stop() override { ledger_->add("stop " + name_); }

 private:
  std::shared_ptr<Ledger> ledger_;
  std::string name_;
  std::optional<std::string> failure_;
};

// Runs run_helper_with on its own thread against a temporary folder; tests drive it only through
// files in that folder, and TearDown sets the console stop and joins so no test leaves the thread
// running.
class HelperLoop : public ::testing::Test {
 protected:
  // Call at most once per test: it writes the initial configuration to cfg.conf and then starts
  // the thread that owns thread_.
  void start(std::string initial) {
    write_text(dir_ / "cfg.conf", initial);
    HelperHooks hooks;
    hooks.install_console_handler = false;
    hooks.console_stop = console_;
    // A short pass period lets the eventually() polls see each change after a few tens of
    // milliseconds.
    hooks.pass_period = 20ms;
    // Stubbed with a successful false result so no real restore runs.
    hooks.restore_leftovers = [] { return Result<bool>(false); };
    hooks.connect = [ledger = ledger_](std::string_view text) -> Result<tunnel::Tunnel> {
      // Text starting with "bad" fails before the ledger is touched; the context chain reads
      // "parsing config: no [Interface]", the exact text expected in error.txt.
      if (text.starts_with("bad")) return fail(Error::msg("no [Interface]").context("parsing config"));
      ledger->add("connect " + std::string(text));
      std::optional<std::string> failure;
      {
        std::lock_guard l(ledger->mutex);
        // The exchange empties fail_next under the lock, so a failure set by the test reaches only
        // the next tunnel built.
        failure = std::exchange(ledger->fail_next, std::nullopt);
      }
      // The interface name is derived from the text, e.g. "one" gives "if-one", which status_is
      // then looks for.
      return tunnel::Tunnel(std::make_unique<FakeTunnel>(ledger, "if-" + std::string(text), failure));
    };
    // Counts finished passes for GuiHeartbeatCreatedLaterIsIgnored.
    hooks.on_pass = [this] { passes_.fetch_add(1); };
    // The hooks and the path are captured by copy; result_ is read by the test only after the join
    // in finish(), while done_ is atomic so it may be polled earlier.
    thread_ = std::thread([this, hooks, path = (dir_ / "cfg.conf").string()] {
      result_ = run_helper_with(path, hooks);
      done_.store(true);
    });
  }
  void finish() {
    // The joinable check lets a test call finish() and TearDown call it again without joining
    // twice.
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    // Setting the console stop ends a loop that the test never told to quit; without it the join
    // would hang.
    console_.set();
    finish();
  }
  nlohmann::json status() {
    auto text = tarnlink::testing::Child::slurp(status_dir_ / "status.json");
    // Parsing without exceptions yields a discarded value for a missing or half-written file, so
    // status_is returns false and eventually() retries.
    return nlohmann::json::parse(text, nullptr, false);
  }
  bool status_is(std::string_view iface, uint64_t generation) {
    auto s = status();
    return s.is_object() && s["interface"] == iface && s["generation"] == generation;
  }

  TempDir tmp_{"helper-loop"};
  fs::path dir_ = tmp_.path();
  // Kept apart from dir_ so a test that moves the folder can point status() at the new location.
  fs::path status_dir_ = dir_;  // where status() reads status.json
  StopFlag console_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  std::thread thread_;
  std::atomic<int> passes_{0};
  std::atomic<bool> done_{false};
  Result<void> result_;
};

TEST_F(HelperLoop, AppliesReplacesStopsAndQuits) {
  start("one");
  // The first apply reports generation 1, and the initial cfg.conf is deleted once read.
  ASSERT_TRUE(eventually([&] { return status_is("if-one", 1); }));
  EXPECT_FALSE(fs::exists(dir_ / "cfg.conf"));
  auto s = status();
  EXPECT_EQ(s["config_fingerprint"], ipc::fingerprint_config("one"));
  EXPECT_EQ(s["tx_bytes"], 100);
  EXPECT_EQ(s["rx_bytes"], 200);
  EXPECT_EQ(s["last_handshake_secs"], 3);

  // Written atomically so a pass never reads a half-written tunnel.conf.
  write_text_atomically(dir_ / "tunnel.conf", "two");
  ASSERT_TRUE(eventually([&] { return status_is("if-two", 2); }));
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.conf"));

  write_text(dir_ / "stop", "");
  // A stop clears the interface but leaves the generation at 2: the generation counts applies, not
  // stops.
  ASSERT_TRUE(eventually([&] { return status_is("", 2); }));
  EXPECT_EQ(status()["config_fingerprint"], "");
  EXPECT_EQ(status()["last_handshake_secs"], nullptr);

  // A stop and a new configuration in the same pass: stop first, then apply.
  write_text(dir_ / "stop", "");
  write_text_atomically(dir_ / "tunnel.conf", "three");
  // With both files present in one pass, the tunnel is stopped and then the new configuration
  // applied, giving generation 3.
  ASSERT_TRUE(eventually([&] { return status_is("if-three", 3); }));

  write_text(dir_ / "quit", "");
  finish();
  ASSERT_TRUE(result_);
  // The final "stop if-three" comes from the quit, which stops the running tunnel before the
  // helper returns.
  EXPECT_EQ(ledger_->snapshot(), (std::vector<std::string>{"connect one", "stop if-one", "connect two", "stop if-two",
                                                           "connect three", "stop if-three"}));
  // After a quit the helper leaves none of its own files behind.
  for (auto name : {"status.json", "helper.alive", "stop", "quit", "tunnel.conf", "error.txt"})
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
}

TEST_F(HelperLoop, FailedApplyAndReportedFailureReachErrorTxt) {
  start("bad one");
  ASSERT_TRUE(eventually(
      [&] { return tarnlink::testing::Child::slurp(dir_ / "error.txt") == "parsing config: no [Interface]"; }));
  // A configuration that fails to parse does not advance the generation, so it stays 0.
  ASSERT_TRUE(eventually([&] { return status_is("", 0); }));

  {
    std::lock_guard l(ledger_->mutex);
    // The next connect succeeds but its tunnel reports this failure.
    ledger_->fail_next = "openvpn: server went away";
  }
  write_text_atomically(dir_ / "tunnel.conf", "good");
  ASSERT_TRUE(eventually(
      [&] { return tarnlink::testing::Child::slurp(dir_ / "error.txt") == "openvpn: server went away"; }));
  // The failed tunnel is stopped; the generation still counts its apply.
  ASSERT_TRUE(eventually([&] { return status_is("", 1); }));
  EXPECT_EQ(ledger_->snapshot(), (std::vector<std::string>{"connect good", "stop if-good"}));
  console_.set();
  finish();
  ASSERT_TRUE(result_);
  // The console stop also clears error.txt on the way out.
  EXPECT_FALSE(fs::exists(dir_ / "error.txt"));
}

TEST_F(HelperLoop, QuitPresentAtStartSkipsTheApply) {
  // A quit request already present means no connect happens at all, yet cfg.conf and quit are both
  // consumed.
  write_text(dir_ / "quit", "");
  start("one");
  finish();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(ledger_->snapshot().empty());
  EXPECT_FALSE(fs::exists(dir_ / "cfg.conf"));
  EXPECT_FALSE(fs::exists(dir_ / "quit"));
}

TEST_F(HelperLoop, StopPresentAtStartStillAppliesTheInitialConfig) {
  // A stop request that is already present is consumed without blocking the initial apply.
  write_text(dir_ / "stop", "");
  start("one");
  ASSERT_TRUE(eventually([&] { return status_is("if-one", 1); }));
  EXPECT_FALSE(fs::exists(dir_ / "stop"));
}

TEST_F(HelperLoop, GuiHeartbeatWatchedOnlyWhenPresentAtStart) {
  // Present at start, then deleted: the next pass shuts the helper down.
  write_text(dir_ / "gui.alive", fmt::format("{}", std::time(nullptr)));
  start("one");
  ASSERT_TRUE(eventually([&] { return status_is("if-one", 1); }));
  // Deleting the watched heartbeat alone ends the loop; neither quit nor the console stop is used,
  // so finish() returning proves it.
  fs::remove(dir_ / "gui.alive");
  finish();
  ASSERT_TRUE(result_);
  EXPECT_EQ(ledger_->snapshot(), (std::vector<std::string>{"connect one", "stop if-one"}));
}

TEST_F(HelperLoop, GuiHeartbeatCreatedLaterIsIgnored) {
  start("one");
  ASSERT_TRUE(eventually([&] { return status_is("if-one", 1); }));
  write_text(dir_ / "gui.alive", "1");  // long stale, but not watched
  // Several whole passes see the stale file and the loop runs on.
  const int seen = passes_.load();
  // Waits for three more passes, or for the helper to end, which the next check would then report.
  ASSERT_TRUE(eventually([&] { return passes_.load() >= seen + 3 || done_.load(); }));
  EXPECT_FALSE(done_.load());
  EXPECT_TRUE(fs::exists(dir_ / "helper.alive"));
  console_.set();
  finish();
  ASSERT_TRUE(result_);
}

TEST_F(HelperLoop, FolderSwappedForALinkWhileRunningRedirectsNothing) {
  TempDir victim_tmp{"helper-victim"};
  const fs::path victim = victim_tmp.path();
  // Six decoy files, each holding "victim", whose contents and count must survive the run.
  for (auto name : {"status.json", "error.txt", "helper.alive", "stop", "quit", "tunnel.conf"}) write_text(victim / name, "victim");

  start("one");
  ASSERT_TRUE(eventually([&] { return status_is("if-one", 1); }));
  // The folder is renamed away and a link to another folder takes its name.
  const fs::path moved = dir_.string() + ".moved";
  fs::rename(dir_, moved);
  fs::create_directory_symlink(victim, dir_);
  // From here status() reads from the folder the helper actually opened.
  status_dir_ = moved;

  // The helper goes on with the folder it opened: it takes the new
  // configuration from there, writes its status and error there, and
  // deletes its files there at exit.
  write_text_atomically(moved / "tunnel.conf", "bad two");
  ASSERT_TRUE(eventually(
      [&] { return tarnlink::testing::Child::slurp(moved / "error.txt") == "parsing config: no [Interface]"; }));
  // The failed "bad two" apply leaves the generation at 1 and clears the interface.
  ASSERT_TRUE(eventually([&] { return status_is("", 1); }));
  write_text(moved / "quit", "");
  finish();
  ASSERT_TRUE(result_);
  for (auto name : {"status.json", "error.txt", "helper.alive", "stop", "quit", "tunnel.conf"}) {
    EXPECT_FALSE(fs::exists(moved / name)) << name;
    EXPECT_EQ(tarnlink::testing::Child::slurp(victim / name), "victim") << name;
  }
  // Exactly six entries means the helper also created nothing new in the linked folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 6);
  // Undoing the swap lets TempDir remove the real folder rather than the link.
  fs::remove(dir_);
  fs::rename(moved, dir_);
}

TEST_F(HelperLoop, WorksInTheFolderOpenedOnceAtStart) {
  write_text(dir_ / "cfg.conf", "one");
  write_text(dir_ / "quit", "");
  const std::string path = (dir_ / "cfg.conf").string();
  // The folder is opened here, before the swap, and handed to the helper below.
  auto folder = open_helper_folder({"helper", path});
  ASSERT_TRUE(folder) << folder.error().chain();
  // Between that open (for helper.log) and the helper's start, the folder
  // is swapped for another of the same name.
  const fs::path moved = dir_.string() + ".moved";
  fs::rename(dir_, moved);
  fs::create_directory(dir_);
  write_text(dir_ / "cfg.conf", "other");

  HelperHooks hooks;
  hooks.install_console_handler = false;
  hooks.restore_leftovers = [] { return Result<bool>(false); };
  hooks.connect = [](std::string_view) -> Result<tunnel::Tunnel> { return fail("not applied here"); };
  // Setting the stop on the first pass limits the run to one pass at most.
  hooks.on_pass = [stop = console_] { stop.set(); };  // one pass at most
  hooks.console_stop = console_;
  auto r = run_helper_with(path, folder, hooks);
  EXPECT_TRUE(r) << r.error().chain();
  // The configuration was taken, and the quit request seen, in the folder
  // that was opened; the other one is untouched.
  EXPECT_EQ(tarnlink::testing::listing(moved), std::vector<std::string>{});
  // The replacement folder still holds its own cfg.conf, holding "other".
  EXPECT_EQ(tarnlink::testing::listing(dir_), std::vector<std::string>{"cfg.conf"});
  fs::remove_all(dir_);
  fs::rename(moved, dir_);
}

TEST_F(HelperLoop, UnreadableConfigFails) {
  // A directory where the configuration file should be makes the read fail.
  fs::create_directory(dir_ / "cfg.conf.d");
  HelperHooks hooks;
  hooks.install_console_handler = false;
  auto r = run_helper_with((dir_ / "cfg.conf.d").string(), hooks);
  ASSERT_FALSE(r);
  // message() gives only the outermost text, without the underlying cause.
  EXPECT_EQ(r.error().message(), "reading " + (dir_ / "cfg.conf.d").string());

  write_text(dir_ / "latin1.conf", "caf\xe9");
  r = run_helper_with((dir_ / "latin1.conf").string(), hooks);
  ASSERT_FALSE(r);
  // The alternate "{:#}" format prints the whole chain, joining each cause after ": ".
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            "reading " + (dir_ / "latin1.conf").string() + ": stream did not contain valid UTF-8");

  // The root path has no parent folder for the helper to work in.
  r = run_helper_with("/", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "helper config path has no parent directory");
}

}  // namespace
}  // namespace tarnlink::cli
