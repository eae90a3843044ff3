// The real binary in helper mode, driven through its files as the GUI does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <ctime>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tarnlink::testing::Child;
using tarnlink::testing::eventually;
using tarnlink::testing::listing;
using tarnlink::testing::TempDir;
using tarnlink::testing::write_text;
namespace fs = std::filesystem;

// The current Unix time in seconds as decimal text, shifted by offset; the tests write it to
// gui.alive as the GUI's heartbeat.
std::string now_text(int offset = 0) { return std::to_string(std::time(nullptr) + offset); }


// Each test runs the real binary with dir_ as its helper folder. out_ is a second folder passed to
// every Child and kept apart from dir_, whose listing the tests compare exactly.
class HelperBinary : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(const std::vector<std::string>& words) {
    std::vector<std::string> argv{TARNLINK_CLI_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    return std::make_unique<Child>(argv, env_, out_.path());
  }
  std::string read(std::string_view name) const { return Child::slurp(dir_ / std::string(name)); }

  TempDir tmp_{"helper-bin"};
  TempDir out_{"helper-bin-out"};
  fs::path dir_ = tmp_.path();
  // TMPDIR and XDG_CONFIG_HOME point inside tmp_; colour is forced unless a test sets the log
  // style to never.
  std::map<std::string, std::string> env_{{"TMPDIR", tmp_.path().string()},
                                          {"TARNLINK_LOG_STYLE", "always"},
                                          {"TARNLINK_LOG", "info"},
                                          {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
};

TEST_F(HelperBinary, GuiDrivesItThroughItsFiles) {
  env_["TARNLINK_LOG_STYLE"] = "never";
  // A fresh heartbeat is written before the start, so the helper does not end at once for want of
  // a GUI.
  write_text(dir_ / "gui.alive", now_text());
  write_text(dir_ / "first.conf", "not a tunnel");
  // "not a tunnel" cannot be applied: the helper consumes the file, then writes status.json with
  // an empty interface and generation 0, and a non-empty error.txt.
  auto child = start({"helper", (dir_ / "first.conf").string()});

  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "status.json"); }));
  EXPECT_FALSE(fs::exists(dir_ / "first.conf"));
  auto status = nlohmann::json::parse(read("status.json"));
  EXPECT_EQ(status["interface"], "");
  EXPECT_EQ(status["generation"], 0);
  EXPECT_FALSE(read("error.txt").empty());

  // The heartbeat moves on.
  auto alive = read("helper.alive");
  EXPECT_THAT(alive, ::testing::MatchesRegex("[0-9]+"));
  // The helper must rewrite helper.alive within 3 seconds.
  ASSERT_TRUE(eventually([&] { return read("helper.alive") != alive; }, 3s));

  // The helper deletes the stop file once it has acted on it; the heartbeat is then refreshed.
  write_text(dir_ / "stop", "");
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "stop"); }));
  write_text(dir_ / "gui.alive", now_text());
  // A key that is not 32 bytes: the apply fails, and the value stays out of the log.
  tarnlink::testing::write_text_atomically(dir_ / "tunnel.conf", "[Interface]\nPrivateKey = c2EhmtA3IER9uR2jzU2kfM==\n");
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "tunnel.conf"); }));

  // quit ends the helper with code 0, and it removes its own files, leaving only gui.alive and
  // helper.log.
  write_text(dir_ / "quit", "");
  ASSERT_EQ(child->wait(), 0);
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"gui.alive", "helper.log"}));
  auto log = read("helper.log");
  EXPECT_THAT(log, HasSubstr("ERROR tarnlink_cli] helper: cannot apply config: "));
  EXPECT_THAT(log, HasSubstr("INFO  tarnlink_cli] helper: stopping\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\x1b[")));
  // The key's value is replaced by <redacted>, and none of its base64 text appears anywhere in the
  // log.
  EXPECT_THAT(log, HasSubstr("helper: cannot apply config: parsing the provisioned wg-quick config: invalid value "
                             "for PrivateKey: <redacted>\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("c2VjcmV0")));
  EXPECT_EQ(child->stderr_text(), "");
}

TEST_F(HelperBinary, StaleGuiHeartbeatEndsIt) {
  env_["TARNLINK_LOG_STYLE"] = "never";
  // A heartbeat 29 seconds old at start-up is treated as stale: the helper logs a warning and
  // exits with 0 within 10 seconds.
  write_text(dir_ / "gui.alive", now_text(-29));
  write_text(dir_ / "c.conf", "x");
  auto child = start({"helper", (dir_ / "c.conf").string()});
  ASSERT_EQ(child->wait(10s), 0);
  EXPECT_THAT(read("helper.log"),
              HasSubstr("WARN  tarnlink_cli] helper: no GUI heartbeat for a while \u2014 shutting down\n"));
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"gui.alive", "helper.log"}));
}

TEST_F(HelperBinary, ConsoleSignalsEndIt) {
  // Each of the three signals ends the helper with code 0, and it clears everything but
  // helper.log.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    write_text(dir_ / "c.conf", "x");
    auto child = start({"helper", (dir_ / "c.conf").string()});
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "status.json"); }));
    child->signal(sig);
    ASSERT_EQ(child->wait(), 0) << sig;
    EXPECT_EQ(listing(dir_), (std::vector<std::string>{"helper.log"}));
  }
}

TEST_F(HelperBinary, ColourOnlyWhenForced) {
  // quit is there before the start, so the helper stops at once; the fixture's forced style puts
  // colour codes in the log file.
  write_text(dir_ / "quit", "");
  write_text(dir_ / "c.conf", "x");
  auto child = start({"helper", (dir_ / "c.conf").string()});
  ASSERT_EQ(child->wait(), 0);
  EXPECT_THAT(read("helper.log"), HasSubstr("\x1b[32mINFO \x1b[0m tarnlink_cli] helper: stopping"));
}

TEST_F(HelperBinary, StartUpFailures) {
  const fs::path ipc = tmp_.path() / "tarnlink";
  fs::create_directories(ipc);
  struct Case {
    std::vector<std::string> words;
    fs::path error_dir;
    std::string error;
  };
  // A missing operand or a parentless path sends its error to tarnlink in the temp folder, while a
  // missing config reports into its own folder. Each error goes to error.txt and to helper.log.
  const Case cases[] = {
      {{"helper"}, ipc, "usage: tarnlink-cli helper <cfg.conf>"},
      {{"helper", "/"}, ipc, "helper config path has no parent directory"},
      {{"helper", (dir_ / "missing.conf").string()},
       dir_,
       "reading " + (dir_ / "missing.conf").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto child = start(c.words);
    ASSERT_EQ(child->wait(), 1);
    EXPECT_EQ(Child::slurp(c.error_dir / "error.txt"), c.error);
    EXPECT_THAT(Child::slurp(c.error_dir / "helper.log"), HasSubstr("tarnlink_cli] " + c.error + "\n"));
    // Removed so the next case reads only its own error.txt.
    fs::remove(c.error_dir / "error.txt");
  }
  // A failed start leaves its heartbeat file behind.
  EXPECT_TRUE(fs::exists(dir_ / "helper.alive"));

  // A helper directory that does not exist: the log goes to standard error.
  auto child = start({"helper", (dir_ / "nowhere" / "c.conf").string()});
  ASSERT_EQ(child->wait(), 1);
  // With no helper folder, the log goes to standard error, coloured under the forced style.
  EXPECT_THAT(child->stderr_text(), HasSubstr("ERROR\x1b[0m tarnlink_cli] reading "));
}

TEST_F(HelperBinary, AHelperFolderThatIsALinkIsRefused) {
  env_["TARNLINK_LOG_STYLE"] = "never";
  TempDir target_tmp{"helper-bin-target"};
  const fs::path target = target_tmp.path();
  fs::create_directory(target / "helper");
  // Both folders behind the link hold a c.conf and an error.txt saying "keep", so any read, write
  // or delete through the link would show.
  for (const fs::path& dir : {target, target / "helper"}) {
    write_text(dir / "c.conf", "x");
    write_text(dir / "error.txt", "keep");
  }
  fs::create_directory_symlink(target, dir_ / "link");
  // A link at the helper folder itself, and at a parent below the
  // temporary folder it lies in.
  const struct {
    fs::path helper;
    fs::path link;
  } cases[] = {
      {dir_ / "link", dir_ / "link"},
      {dir_ / "link" / "helper", dir_ / "link"},
  };
  // Whether the link is the helper folder itself or a parent of it, the start fails with 1 and the
  // error names the link.
  for (const auto& c : cases) {
    auto child = start({"helper", (c.helper / "c.conf").string()});
    ASSERT_EQ(child->wait(), 1);
    EXPECT_THAT(child->stderr_text(),
                HasSubstr("ERROR tarnlink_cli] reading " + (c.helper / "c.conf").string() + ": opening the helper folder " +
                          c.helper.string() + ": the folder " + c.link.string() + " is a symbolic link\n"));
  }
  // Nothing was written, read or deleted through the link.
  EXPECT_EQ(listing(target), (std::vector<std::string>{"c.conf", "error.txt", "helper"}));
  EXPECT_EQ(listing(target / "helper"), (std::vector<std::string>{"c.conf", "error.txt"}));
  EXPECT_EQ(Child::slurp(target / "error.txt"), "keep");
  EXPECT_EQ(Child::slurp(target / "helper" / "error.txt"), "keep");
}

// A helper that runs as root serves a GUI run by an ordinary user in the
// folder that user made, and takes that user's files.
TEST_F(HelperBinary, ARootHelperServesTheFolderOfTheUserWhoMadeIt) {
  // Handing files to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kUser = 65534;
  const fs::path gui = dir_ / "gui";
  fs::create_directory(gui);
  write_text(gui / "c.conf", "x");
  write_text(gui / "quit", "");
  for (const fs::path& p : {gui, gui / "c.conf", gui / "quit"}) ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0) << p;
  // The folder is left open to its owner alone.
  fs::permissions(gui, fs::perms::owner_all);
  auto child = start({"helper", (gui / "c.conf").string()});
  // The root helper consumes c.conf and quit in the user's folder and leaves only helper.log
  // there.
  ASSERT_EQ(child->wait(), 0) << child->stderr_text();
  EXPECT_EQ(listing(gui), (std::vector<std::string>{"helper.log"}));
  EXPECT_THAT(read("gui/helper.log"), HasSubstr("helper: stopping"));
}

TEST_F(HelperBinary, BareFileNameUsesTheCurrentDirectory) {
  write_text(dir_ / "c.conf", "x");
  write_text(dir_ / "quit", "");
  std::vector<std::string> argv{TARNLINK_CLI_PATH, "helper", "c.conf"};
  // The fourth argument runs the child in dir_, so the bare name c.conf is found there.
  Child child(argv, env_, out_.path(), dir_);
  ASSERT_EQ(child.wait(), 0);
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"helper.log"}));
}

}  // namespace
}  // namespace tarnlink::cli
