/*
 * Tests command-line dispatch. parse_command turns the argument words into a command word, an
 * operand and a flag, or into a usage error that tells an unknown word apart from a missing
 * operand. parent_directory and helper_error_dir pick the folder for helper errors, and the built
 * executable is run to check exit codes and the text on standard error and output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/dispatch.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using tarnlink::testing::Child;
using tarnlink::testing::TempDir;

TEST(ParseCommand, WordsOperandsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    CommandWord word;
    std::string operand;
    bool flag;
  };
  // The operand is the first word after the command word, even when it looks like a flag, and
  // extra words are ignored. The flag must match exactly and anywhere after the word: --openvpn
  // counts for servers, config and connect, --no-routes only for connect-file, and negotiate takes
  // neither.
  const Case cases[] = {
      {{"servers"}, CommandWord::Servers, "", false},
      {{"servers", "--openvpn"}, CommandWord::Servers, "", true},
      {{"config", "--openvpn"}, CommandWord::Config, "--openvpn", true},
      {{"connect", "h.example", "extra", "--openvpn"}, CommandWord::Connect, "h.example", true},
      {{"connect", "h.example", "--no-routes"}, CommandWord::Connect, "h.example", false},
      {{"connect-file", "a.conf", "--no-routes"}, CommandWord::ConnectFile, "a.conf", true},
      {{"connect-file", "--no-routes", "a.conf"}, CommandWord::ConnectFile, "--no-routes", true},
      {{"connect-file", "a.conf", "--openvpn"}, CommandWord::ConnectFile, "a.conf", false},
      {{"connect-file", "a.conf", "--no-routesx"}, CommandWord::ConnectFile, "a.conf", false},
      {{"negotiate", "h", "--openvpn"}, CommandWord::Negotiate, "h", false},
      {{"cleanup", "ignored"}, CommandWord::Cleanup, "", false},
      {{"selftest"}, CommandWord::Selftest, "", false},
      {{"helper", "/x/cfg.conf"}, CommandWord::Helper, "/x/cfg.conf", false},
  };
  for (const auto& c : cases) {
    auto got = parse_command(c.args);
    ASSERT_TRUE(got) << c.args[0];
    EXPECT_EQ(got->word, c.word);
    EXPECT_EQ(got->operand, c.operand);
    EXPECT_EQ(got->flag, c.flag) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(ParseCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    bool unknown;
    std::string message;
  };
  // Command words are case sensitive and must come first; an unknown word gives the general usage.
  // A known word without its operand gives its own usage line, with unknown_word false.
  const Case cases[] = {
      {{}, true, std::string(kGeneralUsage)},
      {{"Servers"}, true, std::string(kGeneralUsage)},
      {{"HELPER", "x"}, true, std::string(kGeneralUsage)},
      {{"--openvpn", "servers"}, true, std::string(kGeneralUsage)},
      {{"config"}, false, "usage: tarnlink-cli config <host> [--openvpn]"},
      {{"connect"}, false, "usage: tarnlink-cli connect <host> [--openvpn]"},
      {{"connect-file"}, false, "usage: tarnlink-cli connect-file <cfg.conf> [--no-routes]"},
      {{"negotiate"}, false, "usage: tarnlink-cli negotiate <host>"},
      {{"helper"}, false, "usage: tarnlink-cli helper <cfg.conf>"},
  };
  for (const auto& c : cases) {
    auto got = parse_command(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().unknown_word, c.unknown);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(HelperDirectory, ParentOfTheConfigPath) {
  EXPECT_EQ(parent_directory("/a/b/cfg.conf"), std::filesystem::path("/a/b"));
  // A bare file name has an empty parent, meaning the current directory; "/" and "" have no parent
  // at all.
  EXPECT_EQ(parent_directory("cfg.conf"), std::filesystem::path(""));
  EXPECT_EQ(parent_directory("/cfg.conf"), std::filesystem::path("/"));
  EXPECT_EQ(parent_directory("/"), std::nullopt);
  EXPECT_EQ(parent_directory(""), std::nullopt);
  // With no operand, or an operand without a parent, errors go to tarnlink in the temp folder;
  // otherwise they go to the config's own folder.
  EXPECT_EQ(helper_error_dir({"helper"}), std::filesystem::temp_directory_path() / "tarnlink");
  EXPECT_EQ(helper_error_dir({"helper", "/"}), std::filesystem::temp_directory_path() / "tarnlink");
  EXPECT_EQ(helper_error_dir({"helper", "/q/c.conf"}), std::filesystem::path("/q"));
}

// The real binary: exit codes and where the texts go.
TEST(Binary, ExitCodesAndUsage) {
  TempDir tmp("dispatch");
  const std::string usage = std::string(kGeneralUsage) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string stderr_text;  // exact when not empty
  };
  // An unknown word exits with 2 and prints exactly the general usage. A missing operand exits
  // with 1, and with logging off nothing reaches standard error.
  const Case cases[] = {
      {{}, {}, 2, usage},
      {{"Servers"}, {}, 2, usage},
      {{"bogus", "--openvpn"}, {}, 2, usage},
      {{"negotiate"}, {{"TARNLINK_LOG", "off"}}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TARNLINK_CLI_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, c.env, tmp.path());
    ASSERT_EQ(child.wait(), c.code);
    EXPECT_EQ(child.stderr_text(), c.stderr_text);
    EXPECT_EQ(child.stdout_text(), "");
  }

  // With log style never, the missing-operand usage appears as a timestamped ERROR log line rather
  // than bare text.
  Child missing({TARNLINK_CLI_PATH, "config"}, {{"TARNLINK_LOG_STYLE", "never"}}, tmp.path());
  ASSERT_EQ(missing.wait(), 1);
  EXPECT_THAT(missing.stderr_text(),
              ::testing::MatchesRegex(R"(\[[0-9-]+T[0-9:]+Z ERROR tarnlink_cli\] usage: tarnlink-cli config <host> \[--openvpn\]
)"));
}

}  // namespace
}  // namespace tarnlink::cli
