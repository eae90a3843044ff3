// Small text helpers shared by the modules: UTF-8 validation, trimming,
// strict decimal parsing, hexadecimal and ASCII case folding.
// Checks answer `bool` and the decimal reader `std::optional`; nothing here
// builds an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink::text {

bool is_valid_utf8(std::string_view s);
// Trims white space (ASCII blanks, tabs, line breaks, form and vertical feed).
std::string_view trim(std::string_view s);
// An optional single leading '+', then one or more digits, fitting 64 bits.
std::optional<uint64_t> parse_u64_decimal(std::string_view s);
std::string hex_lower(std::span<const unsigned char> bytes);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
// A library's message in this program's lower-case style: the first letter
// lowered ("Could not resolve host" -> "could not resolve host"), unless
// the first word holds another capital, as an abbreviation or a name does
// ("SSL certificate problem", "OpenSSL ..." stay as they are).
std::string lower_initial(std::string_view s);

// Unicode white space (the White_Space property) in UTF-8: U+0009..000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
// The length of the white-space character that `s` begins with, or 0.
size_t unicode_space_prefix(std::string_view s);
// Trims Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
// The pieces between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_unicode_space(std::string_view s);

}  // namespace tarnlink::text
