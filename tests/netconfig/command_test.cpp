/*
 * Tests run_command, which runs a list of words as one program and its arguments with empty
 * standard input and no shell, and returns standard output as text. On a non-zero exit the error
 * reads "<words joined by spaces> failed: <trimmed standard error>". If the program cannot be
 * started at all, the error wraps the OS error under "running ...". Also checks utf8_lossy, which
 * replaces invalid UTF-8 with U+FFFD.
 */
#include <gtest/gtest.h>

#include "netconfig/command.hpp"
#include "netconfig_support.hpp"

namespace tarnlink::netconfig {
namespace {

TEST(RunCommand, ReturnsStandardOutputAndDropsStandardError) {
  auto r = run_command({"sh", "-c", "printf 'out\\n'; echo noise >&2"});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "out\n");
  auto empty = run_command({"true"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(RunCommand, NonZeroExitCarriesTrimmedStandardError) {
  auto r = run_command({"sh", "-c", "echo refused >&2; echo ignored; exit 1"});
  ASSERT_FALSE(r);
  // Standard output ("ignored") is dropped on failure, and "refused\n" loses its newline.
  EXPECT_EQ(r.error().chain(), "sh -c echo refused >&2; echo ignored; exit 1 failed: refused");
  auto silent = run_command({"false"});
  ASSERT_FALSE(silent);
  // A failing program that writes nothing still gets the ": " separator, followed by empty text.
  EXPECT_EQ(silent.error().chain(), "false failed: ");
}

TEST(RunCommand, MissingProgramIsAnOsErrorUnderContext) {
  auto r = run_command({"tarnlink-no-such-program", "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "running tarnlink-no-such-program x");
  EXPECT_EQ(r.error().messages().size(), 2u);
  // The chain holds two messages: the context line, and beneath it the OS error ENOENT.
  EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
}

TEST(RunCommand, EachWordIsOneArgumentAndNoShellRuns) {
  // A word with blanks and shell syntax arrives whole and is not interpreted.
  auto r = run_command({"printf", "%s|", "a b", "$(echo hi); ls", "", "'q'"});
  ASSERT_TRUE(r);
  // The empty word arrives as an empty argument, which shows up as "||".
  EXPECT_EQ(*r, "a b|$(echo hi); ls||'q'|");
  // Standard input is empty.
  auto in = run_command({"sh", "-c", "cat; echo end"});
  ASSERT_TRUE(in);
  // cat reads end-of-file at once, so only "end" is printed.
  EXPECT_EQ(*in, "end\n");
}

TEST(RunCommand, InvalidUtf8BecomesReplacementCharacters) {
  auto r = run_command({"printf", "caf\\351 ok"});
  ASSERT_TRUE(r);
  // \351 is the single byte E9, which is not valid UTF-8 on its own, so it becomes EF BF BD.
  EXPECT_EQ(*r, "caf\xEF\xBF\xBD ok");
  struct Case {
    std::string in, out;
  } cases[] = {{"\xC3\xA9", "\xC3\xA9"},
               {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
               {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated
               {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
               {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
               {"\xFFx", "\xEF\xBF\xBDx"}};
  // Each bad byte gets its own replacement: the overlong C0 80 gives two, the three-byte surrogate
  // gives three, and the truncated E2 82 gives one.
  for (auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(RunCommand, ChattyChildOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe buffer on both streams at once.
  auto r = run_command({"sh", "-c",
                        "i=0; while [ $i -lt 4000 ]; do echo 0123456789012345678901234567890123456789; "
                        "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"});
  ASSERT_TRUE(r);
  // Each line is 40 digits plus a newline, and 4000 × 41 = 164000 bytes per stream. Both pipes
  // must be drained together, or the child blocks writing one while the parent waits on the other.
  EXPECT_EQ(r->size(), 4000u * 41u);
}

}  // namespace
}  // namespace tarnlink::netconfig
