/*
 * Tests the log record formatter and the level filter. format_record builds one line from a time
 * point, level, target and message: a bracketed UTC timestamp, a level name padded to five
 * characters and the target, followed by the message, whose later lines are indented by four
 * spaces. With colour on, the escape codes wrap only the level name. Filter::parse reads
 * comma-separated directives, and level_for takes the level of the directive whose target is the
 * longest prefix of the given target.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "log/log.hpp"

namespace tarnlink::log {
namespace {

// Builds a time point from Unix seconds plus milliseconds. Negative seconds reach before the
// epoch: at(-1) is 1969-12-31T23:59:59Z.
std::chrono::system_clock::time_point at(int64_t unix_secs, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs) + std::chrono::milliseconds(millis));
}

TEST(LogRecord, Layout) {
  // The record's time is UTC whatever the process's time zone: pin one that
  // is nine hours ahead (a POSIX rule, so no zone database is needed).
  const char* old_tz = std::getenv("TZ");
  // The value is copied because the pointer from getenv is not guaranteed to survive the setenv
  // below. The copy is put back at the end of the test.
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  struct Case {
    spdlog::level::level_enum level;
    std::string message, want;
  };
  const Case cases[] = {
      {spdlog::level::info, "helper: stopping", "[2024-05-01T12:00:00Z INFO  tarnlink_cli] helper: stopping\n"},
      {spdlog::level::warn, "w", "[2024-05-01T12:00:00Z WARN  tarnlink_cli] w\n"},
      {spdlog::level::err, "e", "[2024-05-01T12:00:00Z ERROR tarnlink_cli] e\n"},
      {spdlog::level::debug, "d", "[2024-05-01T12:00:00Z DEBUG tarnlink_cli] d\n"},
      {spdlog::level::trace, "t", "[2024-05-01T12:00:00Z TRACE tarnlink_cli] t\n"},
      {spdlog::level::info, "one\ntwo\nthree", "[2024-05-01T12:00:00Z INFO  tarnlink_cli] one\n    two\n    three\n"},
  };
  // 1714564800 is 2024-05-01T12:00:00Z. Adding 999 ms still prints :00, so the fraction is
  // truncated, not rounded.
  for (const auto& c : cases) {
    // The fraction of the second is cut off.
    EXPECT_EQ(format_record(at(1714564800, 999), c.level, "tarnlink_cli", c.message, false), c.want);
  }
  // Late in the UTC day, where local time is already the next day.
  EXPECT_EQ(format_record(at(1714604730), spdlog::level::info, "t", "m", false), "[2024-05-01T23:05:30Z INFO  t] m\n");
  // Before 1970, and a leap day.
  EXPECT_EQ(format_record(at(-1), spdlog::level::info, "t", "m", false), "[1969-12-31T23:59:59Z INFO  t] m\n");
  // 2000-01-01 is 946684800, and 59 days later (31 + 28) is 951782400, which is 29 February.
  EXPECT_EQ(format_record(at(951782400), spdlog::level::info, "t", "m", false), "[2000-02-29T00:00:00Z INFO  t] m\n");
  // TZ is restored or removed, and tzset is called again, so that later tests see the process's
  // own zone.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LogRecord, ColourOnlyAroundTheLevel) {
  auto line = format_record(at(0), spdlog::level::warn, "t", "m", true);
  // ESC[33m colours the level and ESC[0m resets it. The level's padding space stays inside the
  // colour, so the rest of the line is identical to the uncoloured form.
  EXPECT_EQ(line, "[1970-01-01T00:00:00Z \x1b[33mWARN \x1b[0m t] m\n");
}

TEST(LogFilter, DirectivesByLongestPrefix) {
  using L = spdlog::level::level_enum;
  struct Case {
    std::string filter, target;
    L want;
  };
  const Case cases[] = {
      {"", "tarnlink_cli", L::info},
      {"info", "tarnlink_cli", L::info},
      {"off", "tarnlink_cli", L::off},
      {"warn,tarnlink_core::openvpn=debug", "tarnlink_core::openvpn::session", L::debug},
      {"warn,tarnlink_core::openvpn=debug", "tarnlink_core::tunnel", L::warn},
      {"tarnlink_core=error,tarnlink_core::tunnel=trace", "tarnlink_core::tunnel::pump", L::trace},
      {"tarnlink_core=error,tarnlink_core::tunnel=trace", "tarnlink_core::netconfig", L::err},
      {"DEBUG", "x", L::debug},
      {"tarnlink_cli", "tarnlink_cli", L::trace},
      {"bogus=loud,error", "x", L::err},
  };
  // An empty filter means info, and a bare level name is matched without regard to case. A bare
  // target with no level gives trace for that target. "bogus=loud" has an unknown level and is
  // skipped, while "error" still applies. "tarnlink_core::netconfig" matches only "tarnlink_core"
  // and gets error, but "...::tunnel::pump" matches the longer "tarnlink_core::tunnel" and gets
  // trace.
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.want) << c.filter;
}

}  // namespace
}  // namespace tarnlink::log
