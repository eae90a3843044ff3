// The process's one leveled logger.
//
// Each module logs under its target (its module path, e.g.
// "tarnlink_core::netconfig") through `logger(target)`; all loggers share
// one sink that writes to standard error or, in helper mode, to a file. A
// record is one line:
//   [2024-05-01T12:00:00Z INFO  tarnlink_cli] message
// with further lines of a message indented by four blanks.
//
// The filter comes from TARNLINK_LOG (default "info"): a comma-separated
// list of a default level and `target=level` directives, the longest
// matching target prefix winning; levels are off, error, warn, info, debug
// and trace. TARNLINK_LOG_STYLE picks colour: auto (default), always, never.
//
// Nothing here fails: a directive with an unknown level is skipped and an
// unknown style is `auto`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/fs.hpp"

namespace tarnlink::log {

enum class Style { Auto, Always, Never };

struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

  static Filter parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;
};

Style parse_style(std::string_view text);

// Sets the filter and colour style, and the destination: the given file, or
// standard error when none is given. Loggers made before and after follow.
void init(Filter filter, Style style, std::optional<platform::OutputFile> file);
// The same, from TARNLINK_LOG and TARNLINK_LOG_STYLE.
void init_from_env(std::optional<platform::OutputFile> file);

// The logger of a target; made on first use.
spdlog::logger& logger(std::string_view target);

// One record in the program's layout, with a trailing line feed.
std::string format_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                          std::string_view target, std::string_view message, bool colour);

}  // namespace tarnlink::log
