// The program's one clock. Everything reads time through `Clock`: the
// protocol engines take one injected, so tests drive handshakes, rekeys and
// expiry with a `FakeClock` instead of waiting in real time; the runtimes
// and the front end read the process's own (`SystemClock`).
// Reading a clock cannot fail.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnlink {

// A reading of a clock, or a span between two readings.
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never goes backwards.
  virtual Duration monotonic() const = 0;
  // Wall-clock time since the Unix epoch (negative before 1970).
  virtual Duration wall() const = 0;
};

// The process's clocks; `shared()` is one instance for everyone.
class SystemClock final : public Clock {
 public:
  Duration monotonic() const override;
  Duration wall() const override;
  static std::shared_ptr<Clock> shared();
};

// A clock that only moves when told to. Both readings advance together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Duration wall_start = std::chrono::seconds(1'700'000'000)) : wall_start_(wall_start) {}
  Duration monotonic() const override { return now_; }
  Duration wall() const override { return wall_start_ + now_; }
  void advance(Duration d) { now_ += d; }

 private:
  Duration wall_start_;
  Duration now_{std::chrono::seconds(1000)};
};

// Whole seconds of a wall reading, or none when it is before 1970.
std::optional<std::uint64_t> unix_seconds(Duration wall);

}  // namespace tarnlink
