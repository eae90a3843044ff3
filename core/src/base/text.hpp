// Small text helpers shared by the modules: UTF-8 validation, trimming,
// strict decimal parsing, hexadecimal and ASCII case folding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnlink::text {

bool is_valid_utf8(std::string_view s);
// Trims white space (ASCII blanks, tabs, line breaks, form and vertical feed).
std::string_view trim(std::string_view s);
// An optional single leading '+', then one or more digits, fitting 64 bits.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
std::string hex_lower(std::span<const unsigned char> bytes);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);

}  // namespace tarnlink::text
