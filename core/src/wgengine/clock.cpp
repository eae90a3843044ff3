/*
 * Supplies the default clock: monotonic time from steady_clock for timers and wall time from
 * system_clock, both as Duration since each clock's epoch, shared through one process-wide
 * instance.
 */
#include "wgengine/clock.hpp"

namespace tarnlink::wg {

Duration SystemClock::monotonic() const {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

Duration SystemClock::wall() const {
  return std::chrono::duration_cast<Duration>(std::chrono::system_clock::now().time_since_epoch());
}

std::shared_ptr<Clock> SystemClock::shared() {
  static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
  return instance;
}

}  // namespace tarnlink::wg
