/*
 * Renders text and durations in the debug form used by the header's templates: text quoted with
 * escapes, and durations scaled to the largest unit that keeps at least one whole.
 */
#include "base/debug.hpp"

namespace tarnlink {

void debug_append_text(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {
// Whole units followed by the fraction without trailing zeros.
void append_scaled(std::string& out, uint64_t whole, uint64_t frac, int frac_digits, std::string_view unit) {
  fmt::format_to(std::back_inserter(out), "{}", whole);
  if (frac != 0) {
    // The fraction is padded to the unit's digit count before trimming: 1.05 s has fraction
    // 50000000, which pads to 050000000 and trims to 05.
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  out.append(unit);
}
}  // namespace

void debug_append_duration(std::string& out, std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) {
    out.push_back('-');
    ns = -ns;
  }
  auto n = static_cast<uint64_t>(ns);
  // For example, 1500000 ns is at least a million, so it prints as 1.5ms; below 1000 ns the count
  // prints whole with ns.
  if (n >= 1'000'000'000) {
    append_scaled(out, n / 1'000'000'000, n % 1'000'000'000, 9, "s");
  } else if (n >= 1'000'000) {
    append_scaled(out, n / 1'000'000, n % 1'000'000, 6, "ms");
  } else if (n >= 1'000) {
    append_scaled(out, n / 1'000, n % 1'000, 3, "\u00b5s");
  } else {
    append_scaled(out, n, 0, 0, "ns");
  }
}

}  // namespace tarnlink
