// Debug forms of values, for log messages and error texts.
//
// `fmt::format("{}", dbg(x))` renders x in its debug form: texts in double
// quotes with backslash escapes, numbers in decimal, optionals as Some(..) or
// None, lists in brackets with ", " between elements, enumeration values by
// name, records as `Name { field: value, .. }` and durations with a unit
// (1.5s, 250ms, 10µs). Enumerations take part by offering `to_name(E)` found
// by argument-dependent lookup; records by offering
// `void debug_fields(DebugStruct&, const T&)` and `debug_name(const T*)`,
// or a full `void append_debug(std::string&, const T&)`.
//
// Nothing here fails.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tarnlink {

void debug_append_text(std::string& out, std::string_view text);
void debug_append_duration(std::string& out, std::chrono::nanoseconds d);

class DebugStruct;

template <typename T>
void debug_append(std::string& out, const T& value);

// A record in the `Name { a: 1, b: "x" }` form.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <typename T>
  DebugStruct& field(std::string_view name, const T& value) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    debug_append(out_, value);
    return *this;
  }
  void finish() { out_.append(first_ ? "" : " }"); }

 private:
  std::string& out_;
  bool first_ = true;
};

namespace detail {
template <typename T>
concept HasToName = requires(const T& v) {
  { to_name(v) } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasDebugFields = requires(DebugStruct& s, const T& v) {
  debug_fields(s, v);
  { debug_name(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasDebugAppend = requires(std::string& out, const T& v) { append_debug(out, v); };
template <typename T>
concept Iterable = requires(const T& v) {
  v.begin();
  v.end();
};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};
}  // namespace detail

template <typename T>
void debug_append(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    debug_append_text(out, std::string_view(value));
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back('\'');
    out.push_back(value);
    out.push_back('\'');
  } else if constexpr (std::is_arithmetic_v<U>) {
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (detail::HasToName<U>) {
    out.append(to_name(value));
  } else if constexpr (detail::HasDebugAppend<U>) {
    append_debug(out, value);
  } else if constexpr (detail::HasDebugFields<U>) {
    DebugStruct s(out, debug_name(static_cast<const U*>(nullptr)));
    debug_fields(s, value);
    s.finish();
  } else if constexpr (detail::IsOptional<U>::value) {
    if (value) {
      out.append("Some(");
      debug_append(out, *value);
      out.push_back(')');
    } else {
      out.append("None");
    }
  } else if constexpr (detail::IsDuration<U>::value) {
    debug_append_duration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (detail::IsPair<U>::value) {
    out.push_back('(');
    debug_append(out, value.first);
    out.append(", ");
    debug_append(out, value.second);
    out.push_back(')');
  } else if constexpr (detail::Iterable<U>) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : value) {
      if (!first) out.append(", ");
      first = false;
      debug_append(out, e);
    }
    out.push_back(']');
  } else {
    // Anything else shows its display form.
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

template <typename T>
struct Debug {
  const T& value;
};

// Wraps a value so that `{}` shows its debug form.
template <typename T>
Debug<T> dbg(const T& value) {
  return Debug<T>{value};
}

template <typename T>
std::string debug_string(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

}  // namespace tarnlink

template <typename T>
struct fmt::formatter<tarnlink::Debug<T>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tarnlink::Debug<T>& d, Ctx& ctx) const {
    std::string s;
    tarnlink::debug_append(s, d.value);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
