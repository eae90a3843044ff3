// Test helpers for a TUN device under test: receiving one packet into a
// buffer of the test's, and bounding a receive that waits on an interrupt
// event.
#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include "platform/tun.hpp"

namespace tarnlink::testing {

// Receives one packet and copies it into `buf` (cut to its size).
inline Result<size_t> receive_into(platform::TunDevice& device, std::span<uint8_t> buf,
                                   const platform::InterruptEvent* event = nullptr) {
  auto r = event != nullptr ? device.receive(*event) : device.receive();
  if (!r) return fail(std::move(r).error());
  size_t n = std::min(r->size(), buf.size());
  std::copy_n(r->data().begin(), n, buf.begin());
  return n;
}

// Signals the event after 20 s unless destroyed first: bounds a receive
// that waits on the event.
class Watchdog {
 public:
  explicit Watchdog(std::shared_ptr<platform::InterruptEvent> event) {
    thread_ = std::thread([ev = std::move(event), f = cancel_.get_future()]() mutable {
      if (f.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) (void)ev->signal();
    });
  }
  ~Watchdog() {
    cancel_.set_value();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::promise<void> cancel_;
  std::thread thread_;
};

}  // namespace tarnlink::testing
