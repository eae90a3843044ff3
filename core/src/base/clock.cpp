/*
 * Reads the process's steady and system clocks as nanosecond counts, and turns a wall reading into
 * whole Unix seconds, refusing readings before 1970.
 */
#include "base/clock.hpp"

namespace tarnlink {

Duration SystemClock::monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

Duration SystemClock::wall() const {
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
}

std::shared_ptr<Clock> SystemClock::shared() {
  // A function-local static, so every caller shares one instance, built on first use.
  static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

std::optional<std::uint64_t> unix_seconds(Duration wall) {
  if (wall.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
}

}  // namespace tarnlink
