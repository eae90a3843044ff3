// The front end's logger: everything in the executable logs under the
// target "tarnlink_cli".
#pragma once

#include "log/log.hpp"

namespace tarnlink::cli {

inline spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_cli");
  return l;
}

}  // namespace tarnlink::cli
