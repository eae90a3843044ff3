/*
 * Every named logger writes through one shared sink, whose destination and colour can be swapped
 * at any time. Each logger's level comes from a filter of comma-separated directives. logger()
 * creates and caches one logger per target on first use, with the filter then in force. init()
 * replaces the filter and re-levels every logger already made, so loggers made before init still
 * end up at the right level.
 */
#include "log/log.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "platform/console.hpp"
#include "platform/system.hpp"

namespace tarnlink::log {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  auto lower = std::string(s);
  // Level names match case-insensitively: "WARN" and "Warn" both give warn, while "warning" is not
  // recognised.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return spdlog::level::off;
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    // INFO and WARN are padded to five characters so the target column lines up.
    case spdlog::level::info: return "INFO ";
    case spdlog::level::warn: return "WARN ";
    default: return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// The shared sink: formats each record and writes it to the destination.
class Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void set_destination(std::optional<platform::OutputFile> file, bool colour) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    colour_ = colour;
  }

 protected:
  // Runs under base_sink's mutex, the same one set_destination takes, so a record never sees a
  // half-swapped destination or colour.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = format_record(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                     std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    if (file_) {
      file_->write_all(line);
    } else {
      platform::write_stderr(line);
    }
  }
  void flush_() override {}

 private:
  std::optional<platform::OutputFile> file_;
  bool colour_ = false;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  Filter filter;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never deleted, so code that logs while other statics are destroyed at exit still finds a live
  // registry.
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

}  // namespace

Filter Filter::parse(std::string_view text) {
  Filter f;
  // For example, "warn, tarnlink_core=debug,,bad=x" gives the default warn and one directive,
  // tarnlink_core at debug; the empty item is skipped, and bad=x is dropped because x is no level.
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(item)) {
        // A later bare level overrides an earlier one.
        f.default_level = *lv;
      } else {
        // A bare target turns everything of it on.
        f.directives.emplace_back(std::string(item), spdlog::level::trace);
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto lv = parse_level(trim(item.substr(eq + 1)));
    if (!lv || target.empty()) continue;
    f.directives.emplace_back(std::string(target), *lv);
  }
  return f;
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  size_t best = 0;
  bool found = false;
  auto level = default_level;
  for (const auto& [prefix, lv] : directives) {
    // The longest matching prefix wins, and of equal lengths the later directive wins because of
    // >=. Matching is plain string prefixing: with a=info and a::b=trace, a::b::c gets trace, a::x
    // gets info, and ab also gets info.
    if (target.starts_with(prefix) && (!found || prefix.size() >= best)) {
      best = prefix.size();
      level = lv;
      found = true;
    }
  }
  return level;
}

// Exact, case-sensitive match: anything else, "ALWAYS" included, gives Auto.
Style parse_style(std::string_view text) {
  if (text == "always") return Style::Always;
  if (text == "never") return Style::Never;
  return Style::Auto;
}

std::string format_record(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                          std::string_view target, std::string_view message, bool colour) {
  std::string out;
  out.reserve(64 + message.size());
  // The civil date and time in UTC, worked out from the time point itself:
  // the process's time zone plays no part.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day date(day);
  // secs - day is the time since midnight UTC, always under 24 hours, which hh_mm_ss splits into
  // fields.
  const std::chrono::hh_mm_ss clock(secs - day);
  fmt::format_to(std::back_inserter(out), "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                 clock.minutes().count(), clock.seconds().count());
  if (colour) {
    out += level_colour(level);
    out += level_name(level);
    out += "\x1b[0m";
  } else {
    out += level_name(level);
  }
  out += ' ';
  out += target;
  out += "] ";
  // Each continuation line of a multi-line message is indented four spaces, so it reads as part of
  // one record.
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  out.push_back('\n');
  return out;
}

void init(Filter filter, Style style, std::optional<platform::OutputFile> file) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  bool colour = false;
  if (file) {
    // Auto colours a file only when it is a terminal.
    colour = style == Style::Always || (style == Style::Auto && file->is_terminal());
  } else if (style != Style::Never) {
    // A console that cannot show colour gets none, even when forced: it
    // would print the escape sequences as text.
    bool console_colour = platform::enable_console_colour();
    // When Always is set and stderr is redirected, colour still goes out, since no console is
    // there to print the escapes as text.
    colour = console_colour || (style == Style::Always && !platform::stderr_is_terminal());
  }
  r.sink->set_destination(std::move(file), colour);
  r.filter = std::move(filter);
  // Loggers made before init pick up the new filter's levels here.
  for (auto& [target, lg] : r.loggers) lg->set_level(r.filter.level_for(target));
}

void init_from_env(std::optional<platform::OutputFile> file) {
  // An unset TARNLINK_LOG means info for every target; an unset style means Auto.
  auto filter = Filter::parse(platform::get_env("TARNLINK_LOG").value_or("info"));
  auto style = parse_style(platform::get_env("TARNLINK_LOG_STYLE").value_or("auto"));
  init(std::move(filter), style, std::move(file));
}

spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  // The same target always returns the same logger, and its reference stays valid because the
  // registry is never destroyed.
  if (it != r.loggers.end()) return *it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  lg->set_level(r.filter.level_for(target));
  // Flushing at trace, the lowest level, flushes after every record.
  lg->flush_on(spdlog::level::trace);
  auto [ins, _] = r.loggers.emplace(std::string(target), std::move(lg));
  return *ins->second;
}

}  // namespace tarnlink::log
