#include "platform/command.hpp"

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  const Case cases[] = {
      {{"netsh", "interface", "ipv4"}, "netsh interface ipv4"},
      {{"a b", ""}, R"("a b" "")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      // Backslashes are doubled only before a quote or the closing quote.
      {{R"(C:\Program Files\x\)"}, R"("C:\Program Files\x\\")"},
      {{R"(C:\dir\file)"}, R"(C:\dir\file)"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{"tab\there", "new\nline"}, "\"tab\there\" \"new\nline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.words), c.line);
}

// The words reach a child exactly, whatever they hold: spaces, quotes,
// backslashes, empty words and text in any script.
TEST(RunProcess, WordsReachTheChildExactly) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().chain();
  auto child = exe->parent_path() / path_from_utf8("echo_words" + path_to_utf8(exe->extension()));
  const std::vector<std::string> words = {
      "plain",        "two words", "",   "tab\there",     R"(say "hi")",  R"(trailing\)",
      R"(C:\Program Files\x\)",  R"(a\\"b)", "\u00fcn\u00efc\u00f6d\u00e9", "\u65e5\u672c\u8a9e",
      "emoji \U0001F642",       "new\nline"};
  std::vector<std::string> command = {path_to_utf8(child)};
  command.insert(command.end(), words.begin(), words.end());
  auto out = run_process(command);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->exit_code, 0) << out->err;
  std::vector<std::string> echoed;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    ASSERT_NE(nul, std::string_view::npos) << "unterminated word";
    echoed.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  EXPECT_EQ(echoed, words);
}

}  // namespace
}  // namespace tarnlink::platform
