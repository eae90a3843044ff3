#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tarnlink::text {
namespace {

TEST(Text, StrictDecimal) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0}, {"+17", 17}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {"1a", std::nullopt}, {" 1", std::nullopt},
      {"++1", std::nullopt}, {"123456789012345678901", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_decimal(c.in), c.want) << c.in;
}

// Libraries' messages join the lower-case chain; abbreviations and names
// with capitals inside keep their spelling.
TEST(Text, LowerInitial) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Could not resolve host: x", "could not resolve host: x"},
      {"SSL certificate problem: self-signed certificate", "SSL certificate problem: self-signed certificate"},
      {"OpenSSL SSL_read: error", "OpenSSL SSL_read: error"},
      {"A timeout", "a timeout"},
      {"X", "x"},
      {"already lower", "already lower"},
      {"", ""},
      {"\u00c9chec", "\u00c9chec"},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_initial(c.in), c.want) << c.in;
}

TEST(Text, Utf8) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));           // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));   // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Text, UnicodeSpace) {
  // U+00A0 and U+3000 at the ends, U+2003 and a tab between the words; U+200B
  // (zero width space) is no white space.
  EXPECT_EQ(trim_unicode("\xc2\xa0 a\xe2\x80\x83" "b \xe3\x80\x80"), "a\xe2\x80\x83" "b");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8b"), "\xe2\x80\x8b");
  EXPECT_EQ(trim_unicode(" \t\r\n"), "");
  EXPECT_EQ(split_unicode_space("\xc2\xa0 a\xe2\x80\x83" "b\tc \xe3\x80\x80"),
            (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_unicode_space(" \xc2\x85 ").empty());
  // A lone lead byte at the end is not cut.
  EXPECT_EQ(trim_unicode("a\xe2\x80"), "a\xe2\x80");
}

// The other white-space characters beyond ASCII, at either end.
TEST(Text, TrimUnicodeCases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\xc2\xa0" "a b\xc2\x85", "a b"},                                       // U+00A0, U+0085
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},                         // U+1680, U+2000, U+200A
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f", "x"},              // U+2028, U+2029, U+202F, U+205F
      {"\xc3\xa0x\xc3\xa0", "\xc3\xa0x\xc3\xa0"},                               // U+00E0 ends in the byte 0xA0
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnlink::text
