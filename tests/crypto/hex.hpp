// Hex decoding for the crypto tests' published vectors.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cryptotest {

// Decodes hex digits, skipping anything else (spaces keep vectors readable).
inline std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <typename Array>
Array hex_array(std::string_view s) {
  Array a{};
  const auto v = hex(s);
  for (std::size_t i = 0; i < a.size() && i < v.size(); ++i) a[i] = v[i];
  return a;
}

inline std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace cryptotest
