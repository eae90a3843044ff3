#include <gtest/gtest.h>

#include "log/log.hpp"

namespace tarnlink::log {
namespace {

std::chrono::system_clock::time_point at(int64_t unix_secs, int millis = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs) + std::chrono::milliseconds(millis));
}

TEST(LogRecord, Layout) {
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
  for (const auto& c : cases) {
    // The fraction of the second is cut off.
    EXPECT_EQ(format_record(at(1714564800, 999), c.level, "tarnlink_cli", c.message, false), c.want);
  }
}

TEST(LogRecord, ColourOnlyAroundTheLevel) {
  auto line = format_record(at(0), spdlog::level::warn, "t", "m", true);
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
  for (const auto& c : cases) EXPECT_EQ(Filter::parse(c.filter).level_for(c.target), c.want) << c.filter;
}

}  // namespace
}  // namespace tarnlink::log
