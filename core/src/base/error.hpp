// The program's one error type and its result alias.
//
// An `Error` is a chain of lower-case context messages over a cause. The
// cause is either a plain message, an operating-system error code, or a
// typed value of one of the program's error enumerations (kept so callers
// can branch on it). `{}` prints the outermost message, `{:#}` the whole
// chain joined by ": ", outermost first.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tarnlink {

class Error {
 public:
  // A cause that is only a message.
  static Error msg(std::string message);
  template <typename... Args>
  static Error fmt(fmt::format_string<Args...> f, Args&&... args) {
    return msg(fmt::format(f, std::forward<Args>(args)...));
  }
  // An operating-system error; the message is the system's text for it.
  static Error os(std::error_code code);
  static Error os(int errno_value) { return os(std::error_code(errno_value, std::generic_category())); }
  // An operating-system error whose message is chosen by the caller.
  static Error os(std::error_code code, std::string message);
  // A typed cause. The message is the value's display text (`{}`), and the
  // value stays reachable through `as<T>()`.
  template <typename T>
  static Error typed(T value) {
    Error e = msg(fmt::format("{}", value));
    e.typed_ = std::move(value);
    return e;
  }

  // Adds an outer context message.
  Error&& context(std::string message) && {
    chain_.push_back(std::move(message));
    return std::move(*this);
  }
  Error& context(std::string message) & {
    chain_.push_back(std::move(message));
    return *this;
  }

  // Adds a message below the innermost one, a detail of the cause; the
  // typed cause and the error code stay as they are.
  Error&& detail(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  // The outermost message.
  const std::string& message() const { return chain_.back(); }
  // The innermost message (the cause's own text).
  const std::string& root_message() const { return chain_.front(); }
  // All messages, outermost first, joined by ": ".
  std::string chain() const;
  // Messages, innermost first.
  const std::vector<std::string>& messages() const { return chain_; }

  // The operating-system error code of the cause, or an empty code.
  std::error_code code() const { return code_; }
  // The typed cause, if it is a T.
  template <typename T>
  const T* as() const {
    return std::any_cast<T>(&typed_);
  }

 private:
  Error() = default;
  std::vector<std::string> chain_;  // innermost first
  std::error_code code_;
  std::any typed_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error::msg(std::move(message))); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error::msg(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail_os(int errno_value) { return std::unexpected<Error>(Error::os(errno_value)); }

// Adds a context message to the error of a result, if it holds one.
template <typename T>
Result<T> with_context(Result<T>&& r, std::string message) {
  if (!r) return fail(std::move(r.error()).context(std::move(message)));
  return std::move(r);
}

namespace detail {
template <typename T>
T take_value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace tarnlink

// Evaluates a Result; on error returns it from the enclosing function, else
// yields the value. TL_TRY_CTX adds an outer context message (fmt template).
#define TL_TRY(...)                                                          \
  __extension__({                                                                       \
    auto&& tl_try_r_ = (__VA_ARGS__);                                        \
    if (!tl_try_r_) return ::tarnlink::fail(std::move(tl_try_r_).error());   \
    ::tarnlink::detail::take_value(std::move(tl_try_r_));                    \
  })

#define TL_TRY_CTX(expr, ...)                                                      \
  __extension__({                                                                             \
    auto&& tl_try_r_ = (expr);                                                     \
    if (!tl_try_r_)                                                                \
      return ::tarnlink::fail(std::move(tl_try_r_).error().context(fmt::format(__VA_ARGS__))); \
    ::tarnlink::detail::take_value(std::move(tl_try_r_));                          \
  })

template <>
struct fmt::formatter<tarnlink::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <typename Ctx>
  auto format(const tarnlink::Error& e, Ctx& ctx) const {
    if (alternate) return fmt::format_to(ctx.out(), "{}", e.chain());
    return fmt::format_to(ctx.out(), "{}", e.message());
  }
};
