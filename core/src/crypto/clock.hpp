// Time sources for the protocol engines. An engine reads time only through
// `Clock`, so tests drive handshakes, rekeys and expiry with a `FakeClock`
// instead of waiting in real time.
// Reading a clock cannot fail.
#pragma once

#include <chrono>
#include <memory>

namespace tarnlink::crypto {

using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin; never goes backwards.
  virtual Duration monotonic() const = 0;
  // Wall-clock time since the Unix epoch (handshake timestamps only).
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

}  // namespace tarnlink::crypto
