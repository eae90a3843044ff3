/*
 * Checks Error and Result. TL_TRY and TL_TRY_CTX pass a typed root cause outward while layers of
 * context are added; plain formatting shows only the outermost message and "{:#}" shows the whole
 * chain. It also covers OS error codes and the debug_string and dbg forms of strings, optionals,
 * vectors, enums, structs and durations.
 */
#include <gtest/gtest.h>

#include "base/debug.hpp"
#include "base/error.hpp"

namespace tarnlink {
namespace {

enum class Colour { Red, Green };
// to_name lets debug_string print the enum by its name, as in "Green" below.
std::string_view to_name(Colour c) { return c == Colour::Red ? "Red" : "Green"; }

struct TypedCause {
  int code;
};

}  // namespace
}  // namespace tarnlink

// This formatter makes TypedCause printable, so an Error built with Error::typed shows "typed
// cause N" as its root text.
template <>
struct fmt::formatter<tarnlink::TypedCause> : fmt::formatter<std::string_view> {
  auto format(const tarnlink::TypedCause& c, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "typed cause {}", c.code);
  }
};

namespace tarnlink {
namespace {

struct Record {
  std::string name;
  std::optional<int> mtu;
  std::vector<std::string> dns;
};
// debug_name and debug_fields give debug_string its struct form, Record { name: ..., mtu: ...,
// dns: [...] }.
std::string_view debug_name(const Record*) { return "Record"; }
void debug_fields(DebugStruct& s, const Record& r) { s.field("name", r.name).field("mtu", r.mtu).field("dns", r.dns); }

Result<int> inner(bool ok) {
  if (!ok) return fail(Error::typed(TypedCause{7}));
  return 5;
}
// On success inner's 5 is doubled to the 10 that outer expects. On failure TL_TRY_CTX adds
// "reading cfg.conf" and returns the error at once.
Result<int> middle(bool ok) { return TL_TRY_CTX(inner(ok), "reading {}", "cfg.conf") * 2; }
Result<void> outer(bool ok) {
  int v = TL_TRY(middle(ok));
  if (v != 10) return fail("wrong value");
  return {};
}

TEST(Error, ChainAndOutermostForms) {
  // The chain reads "applying config", then "reading cfg.conf", then typed cause 7; as<TypedCause>
  // still finds the cause under both layers.
  auto r = with_context(outer(false), "applying config");
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "applying config");
  EXPECT_EQ(fmt::format("{:#}", r.error()), "applying config: reading cfg.conf: typed cause 7");
  ASSERT_NE(r.error().as<TypedCause>(), nullptr);
  EXPECT_EQ(r.error().as<TypedCause>()->code, 7);
  // as<T> with a type the cause does not hold gives nullptr.
  EXPECT_EQ(r.error().as<int>(), nullptr);
  EXPECT_TRUE(outer(true));

  // A detail goes below the cause, which stays typed and outermost alone.
  auto detailed = Error::typed(TypedCause{8}).detail("3 tries").context("connecting");
  EXPECT_EQ(fmt::format("{:#}", detailed), "connecting: typed cause 8: 3 tries");
  // With no context layer, the typed cause stays the outermost message even though a detail sits
  // below it.
  EXPECT_EQ(Error::typed(TypedCause{8}).detail("3 tries").message(), "typed cause 8");
  ASSERT_NE(detailed.as<TypedCause>(), nullptr);
  EXPECT_EQ(detailed.as<TypedCause>()->code, 8);
}

TEST(Error, OsErrorKeepsItsCode) {
  // message() is the added context, while root_message() is the generic-category text for ENOENT
  // and code() maps to std::errc.
  auto e = Error::os(ENOENT).context("running netsh");
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.message(), "running netsh");
  EXPECT_EQ(e.root_message(), std::generic_category().message(ENOENT));
}

TEST(Debug, Forms) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {debug_string(std::string("a\"b\\c\n\t\r")), R"("a\"b\\c\n\t\r")"},
      {debug_string(std::string_view("\x01")), R"("\u{1}")"},
      {debug_string(std::optional<int>(3)), "Some(3)"},
      {debug_string(std::optional<int>()), "None"},
      {debug_string(std::vector<std::string>{"x", "y"}), R"(["x", "y"])"},
      {debug_string(std::vector<int>{}), "[]"},
      {debug_string(Colour::Green), "Green"},
      {debug_string(Record{"wg", 1420, {"10.0.0.1"}}), R"(Record { name: "wg", mtu: Some(1420), dns: ["10.0.0.1"] })"},
      {debug_string(1500ms), "1.5s"},
      {debug_string(250ms), "250ms"},
      {debug_string(10us), "10\u00b5s"},
      {debug_string(std::chrono::nanoseconds(0)), "0ns"},
      {debug_string(true), "true"},
      {fmt::format("x={}", dbg(std::optional<std::string>("q"))), R"(x=Some("q"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tarnlink
