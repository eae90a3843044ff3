/*
 * Joins words into one Windows command line, quoting each word that needs it by the
 * argument-splitting rules.
 */
#include "platform/command.hpp"

namespace tarnlink::platform {

std::string windows_command_line(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (i != 0) out += ' ';
    if (!w.empty() && w.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += w;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : w) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote is escaped, so x\"y becomes "x\\\"y".
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace tarnlink::platform
