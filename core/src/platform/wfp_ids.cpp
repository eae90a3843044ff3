/*
 * Formats a GUID's 16 bytes as lower-case hex, putting a dash before bytes 4, 6, 8 and 10.
 */
#include "platform/wfp_ids.hpp"

#include <fmt/format.h>

namespace tarnlink::platform::wfp::ids {

std::string guid_text(const Guid& g) {
  std::string out;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", g[i]);
  }
  return out;
}

}  // namespace tarnlink::platform::wfp::ids
