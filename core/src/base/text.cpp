/*
 * Byte-level text helpers that need no locale: strict UTF-8 checking, ASCII and Unicode
 * white-space trimming and splitting, overflow-checked decimal reading, lower-case hex and ASCII
 * case folding. The Unicode helpers all rely on unicode_space_prefix, so the set of white-space
 * characters is defined in one place.
 */
#include "base/text.hpp"

namespace tarnlink::text {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Bytes below 0x80 stand alone. The masks below pick the sequence length from the lead byte's
    // high bits (110, 1110, 11110), and a continuation byte or 0xF8..0xFF in lead position fails.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      // Each continuation byte must be 10xxxxxx and adds six bits. For example, C0 80 decodes to 0
      // with length 2, which is overlong, and ED A0 80 decodes to 0xD800, a surrogate.
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  // Only these six ASCII characters count; non-breaking and other Unicode spaces are left for
  // trim_unicode.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64_decimal(std::string_view s) {
  // At most one '+' is dropped, so "+" alone and "++1" both fail, and '-' fails as a non-digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. With v = 1844674407370955161, digit 5 gives a limit
    // of 1844674407370955161, which passes and yields UINT64_MAX. Digit 6 gives a limit of
    // 1844674407370955160, which fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A..Z are folded; bytes of 0x80 and above, as in UTF-8, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string lower_initial(std::string_view s) {
  std::string out(s);
  // Only the first word is checked, since the loop stops at a space. "Could not" has no capital in
  // "ould" and becomes "could not", while "SSL error" stops at the second 'S' and is returned as
  // given.
  if (out.empty() || out[0] < 'A' || out[0] > 'Z') return out;
  for (size_t i = 1; i < out.size() && out[i] != ' '; ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') return out;
  }
  out[0] = static_cast<char>(out[0] + 32);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

size_t unicode_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  // Every remaining form is three bytes long, so shorter text cannot match and b(1), b(2) stay in
  // range.
  if (s.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80) {
    unsigned char d = b(2);  // U+2000..200A, U+2028, U+2029, U+202F
    return (d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf ? 3 : 0;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

namespace {
// The length of the white-space character that ends `s`, or 0.
size_t unicode_space_suffix(std::string_view s) {
  // A match must cover exactly the last n bytes. For " ab", n = 3 finds a one-byte space at the
  // front, returns 1 rather than 3, and nothing is trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (unicode_space_prefix(s.substr(s.size() - n)) == n) return n;
  return 0;
}
}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = unicode_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = unicode_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos between words and the first byte of the current word otherwise, so "a  b" yields
  // "a" and "b".
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = unicode_space_prefix(s.substr(i));
    if (n == 0) {
      if (start == std::string_view::npos) start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
    start = std::string_view::npos;
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace tarnlink::text
