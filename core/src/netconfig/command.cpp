/*
 * Runs network tools through platform::run_process and turns the outcome into a Result: the
 * command line is logged, a start failure gets "running ..." context, a non-zero exit returns the
 * trimmed standard error, and success returns standard output. Both streams pass through
 * utf8_lossy first, so invalid bytes become U+FFFD before the text is logged or parsed.
 */
#include "netconfig/command.hpp"

#include "log/log.hpp"
#include "base/text.hpp"
#include "platform/command.hpp"

namespace tarnlink::netconfig {

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::netconfig");
  return l;
}

}  // namespace

// No quoting is added; the string is only for display, and the process gets the word list itself.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// A bad lead byte (0x80–0xC1, 0xF5–0xFF) yields one replacement; a cut-off sequence yields one
// replacement for its valid prefix, and scanning resumes at the breaking byte: E2 82 41 gives
// U+FFFD then "A", while E0 80 gives two replacements.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto is_cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, so
    // that overlong forms, surrogates and values above U+10FFFF are refused.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // The longest valid prefix of the sequence is replaced as one unit.
    size_t good = 1;
    if (i + 1 < s.size() && byte(i + 1) >= lo && byte(i + 1) <= hi) {
      good = 2;
      while (good < len && is_cont(i + good)) ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

Result<std::string> run_command(const std::vector<std::string>& words) {
  std::string line = join_words(words);
  lg().info("netconfig: {}", line);
  auto r = platform::run_process(words);
  if (!r) return fail(std::move(r).error().context(fmt::format("running {}", line)));
  if (r->exit_code != 0) {
    std::string err = utf8_lossy(r->err);
    return failf("{} failed: {}", line, text::trim(err));
  }
  // Standard output is only decoded on success; on a non-zero exit it is dropped.
  return utf8_lossy(r->out);
}

}  // namespace tarnlink::netconfig
