// Crash recovery for real: a plan is applied in a child process that the
// stand-in kills with SIGKILL before each of its commands in turn; then the
// real program's `cleanup` command, or a helper start, must undo everything
// that was journalled.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "netconfig/apply.hpp"
#include "netconfig_support.hpp"
#include "platform/fs.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::netconfig {
namespace {

using testing::StandIn;
using testing::Words;

// The same prior state as in the apply tests. "Restored" means net_state equals this again.
const nlohmann::json kBefore = {
    {"routes", {"192.0.2.0/24 Ethernet"}},
    {"nrpt", {{{"namespace", ".corp"}, {"servers", "192.0.2.53"}, {"comment", "Corp"}}}}};

// Two resolvers and one pushed route make the full 11-call apply, with no addresses needed.
NetworkPlan full_plan() {
  NetworkPlan p;
  p.dns = {*net::IpAddr::parse("10.64.0.1"), *net::IpAddr::parse("10.64.0.2")};
  p.routes = {*net::IpNet::parse("10.10.0.0/16")};
  p.endpoint = *net::SocketAddr::parse("203.0.113.7:51820");
  p.full_tunnel = true;
  return p;
}

// Applies the plan in a forked child that leaves without rolling back, as a
// crash would. Returns its exit status (128 + signal when killed).
int apply_in_child(const NetworkPlan& plan) {
  // The child process runs the apply against the same StandIn, so its calls and journal are
  // visible to the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = apply_windows_netconfig(plan, "lo");
    ::_exit(r ? 0 : 1);  // no destructors: the restorer is abandoned
  }
  // The parent polls every 5 ms rather than blocking, so that a hung child is killed after 60 s
  // and reported as -1.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int st = 0;
    // A child killed by SIGKILL (9) yields 137.
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A missing or unreadable file gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  auto r = platform::read_file(p);
  return r ? *r : std::string();
}

// Reverses the journal into the order a recovery should run it. A missing or unparsable journal
// gives an empty list, which means no calls are expected.
std::vector<Words> journal_undo_order(const StandIn& s) {
  std::vector<Words> out;
  auto text = platform::read_file(s.journal());
  if (!text) return out;
  auto steps = parse_journal(*text);
  if (!steps) return out;
  for (auto it = steps->rbegin(); it != steps->rend(); ++it) out.push_back(std::get<UndoCmd>(*it).words);
  return out;
}

class CrashTest : public ::testing::Test {
 protected:
  // Runs `tarnlink-cli cleanup`; returns exit code, fills stdout/stderr.
  std::optional<int> cleanup(std::string& out, std::string& err) {
    // The child writes child.stdout and child.stderr in this directory, and they are read back
    // after it exits.
    auto dir = standin.root() / "cleanup-out";
    std::filesystem::create_directories(dir);
    testing::Child child({TARNLINK_CLI_PATH, "cleanup"}, {}, dir);
    auto code = child.wait(std::chrono::seconds(60));
    out = slurp(dir / "child.stdout");
    err = slurp(dir / "child.stderr");
    return code;
  }
  // Starts the helper with a quit request already waiting, so that it
  // stops right after its start-up; returns exit code and its log.
  std::optional<int> helper_start(std::string& log) {
    // The directory is emptied first, so that no log or quit file from an earlier round is carried
    // over. The config holds only an [Interface] header.
    auto dir = standin.root() / "helper";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cfg.conf") << "[Interface]\n";
    std::ofstream(dir / "quit") << "";
    testing::Child child({TARNLINK_CLI_PATH, "helper", (dir / "cfg.conf").string()}, {}, standin.root());
    auto code = child.wait(std::chrono::seconds(60));
    log = slurp(dir / "helper.log");
    return code;
  }
  StandIn standin;
};

TEST_F(CrashTest, KilledAfterEachStepThenCleanupOrHelperStartRestoresEverything) {
  // The full apply makes 11 calls; kill_at 12 lets it finish and exit
  // without rolling back.
  for (int kill_at = 1; kill_at <= 12; ++kill_at) {
    for (bool via_helper : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kill at call " << kill_at << (via_helper ? " / helper" : " / cleanup"));
      standin.set_state(kBefore);
      standin.clear_calls();
      standin.set_rules({{"kill_at", kill_at}});
      // For kill_at 1 to 11 the child dies by SIGKILL. At 12 all 11 calls have run, and the child
      // exits 0 without rolling back.
      ASSERT_EQ(apply_in_child(full_plan()), kill_at <= 11 ? 128 + SIGKILL : 0);
      // The call the child is killed at is itself recorded, so kill_at 5 leaves 5 calls.
      ASSERT_EQ(standin.calls().size(), static_cast<size_t>(std::min(kill_at, 11)));

      // Changes are journalled from the host route (call 3) on.
      const bool journalled = kill_at >= 4;
      // A kill at call 3 stops the host route add, so nothing is journalled yet. A kill at call 4
      // finds the host route delete already in the journal.
      ASSERT_EQ(platform::file_exists(standin.journal()), journalled);
      auto undo = journal_undo_order(standin);
      // The rules are cleared so the recovery's own commands are not killed.
      standin.set_rules(nlohmann::json::object());
      standin.clear_calls();

      if (via_helper) {
        std::string log;
        ASSERT_EQ(helper_start(log), 0);
        EXPECT_EQ(log.find("helper: restored leftover network state from a previous run") != std::string::npos,
                  journalled)
            << log;
      } else {
        std::string out, err;
        ASSERT_EQ(cleanup(out, err), 0) << err;
        EXPECT_EQ(out, journalled ? "network state restored\n" : "nothing to clean up\n");
      }
      // The recovery runs exactly the journalled steps, in reverse, and nothing else.
      EXPECT_EQ(standin.calls(), undo);
      EXPECT_EQ(standin.net_state(), kBefore);
      EXPECT_FALSE(platform::file_exists(standin.journal()));
    }
  }
}

TEST_F(CrashTest, CleanupKilledMidwayIsReplayedWholeByTheNext) {
  standin.set_state(kBefore);
  ASSERT_EQ(apply_in_child(full_plan()), 0);
  // The kill is set two calls past the finished apply, which lands on the cleanup's second undo
  // command.
  const int calls_so_far = standin.full_state()["count"].get<int>();
  standin.set_rules({{"kill_at", calls_so_far + 2}});  // during the second undo step
  std::string out, err;
  ASSERT_EQ(cleanup(out, err), 128 + SIGKILL);
  EXPECT_TRUE(platform::file_exists(standin.journal()));
  // The first undo step ran but the rest did not, and the journal is still there.
  EXPECT_NE(standin.net_state(), kBefore);

  standin.set_rules(nlohmann::json::object());
  // The second cleanup replays the whole journal, including the step already done, and must still
  // end at kBefore.
  ASSERT_EQ(cleanup(out, err), 0) << err;
  EXPECT_EQ(out, "network state restored\n");
  EXPECT_EQ(standin.net_state(), kBefore);
  EXPECT_FALSE(platform::file_exists(standin.journal()));
}

TEST_F(CrashTest, TruncatedJournalIsAnErrorAndRunsNothing) {
  std::filesystem::create_directories(standin.config_dir());
  const std::string text = journal_to_json({UndoCmd{{"route", "delete", "203.0.113.7"}}});
  // Half of the JSON text is written, so that parsing fails.
  std::ofstream(standin.journal(), std::ios::binary) << text.substr(0, text.size() / 2);
  std::string out, err;
  ASSERT_EQ(cleanup(out, err), 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("parsing netstate.json: "), std::string::npos) << err;
  EXPECT_TRUE(standin.calls().empty());
  // The journal is kept after the failure, and no command has run.
  EXPECT_TRUE(platform::file_exists(standin.journal()));

  std::string log;
  // The helper still starts and exits 0. It only logs the failed cleanup.
  ASSERT_EQ(helper_start(log), 0);
  EXPECT_NE(log.find("helper: leftover-state cleanup failed: parsing netstate.json: "), std::string::npos) << log;
  EXPECT_TRUE(standin.calls().empty());
}

TEST_F(CrashTest, ForeignStepsAreRefusedAndTheRestRuns) {
  standin.set_state({{"routes", {"host 203.0.113.7"}}, {"nrpt", nlohmann::json::array()}});
  const auto victim = standin.root() / "victim";
  std::filesystem::create_directories(standin.config_dir());
  // Only the first step is a route delete of the expected form. The shell command, the file write
  // and the netsh delete with a quote in its alias are each refused, while the route delete still
  // runs.
  std::ofstream(standin.journal(), std::ios::binary) << journal_to_json({
      UndoCmd{{"route", "delete", "203.0.113.7"}},
      UndoCmd{{"sh", "-c", "echo owned > " + victim.string()}},
      UndoWriteFile{victim.string(), "owned"},
      UndoCmd{{"netsh", "interface", "ipv4", "delete", "route", "10.0.0.0/8", "lo\" & calc", "store=active"}},
  });
  std::string out, err;
  ASSERT_EQ(cleanup(out, err), 0) << err;
  EXPECT_EQ(out, "network state restored\n");
  EXPECT_EQ(standin.calls(), (std::vector<Words>{{"route", "delete", "203.0.113.7"}}));
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_FALSE(platform::file_exists(standin.journal()));
  size_t refusals = 0;
  // Counts every occurrence in standard error. Three refusals are expected, one for each rejected
  // step.
  for (size_t pos = 0; (pos = err.find("netconfig undo: refusing", pos)) != std::string::npos; ++pos) ++refusals;
  EXPECT_EQ(refusals, 3u) << err;
}

}  // namespace
}  // namespace tarnlink::netconfig
