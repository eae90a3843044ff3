/*
 * Builds errors from a message or an operating-system code, and joins the chain, stored innermost
 * first, into text read outermost first.
 */
#include "base/error.hpp"

namespace tarnlink {

Error Error::msg(std::string message) {
  Error e;
  e.chain_.push_back(std::move(message));
  return e;
}

Error Error::os(std::error_code code) {
  Error e = msg(code.message());
  e.code_ = code;
  return e;
}

Error Error::os(std::error_code code, std::string message) {
  Error e = msg(std::move(message));
  e.code_ = code;
  return e;
}

std::string Error::chain() const {
  std::string out;
  // Walks backwards so the outermost context comes first.
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace tarnlink
