// Test helpers: a network namespace of the test's own that the calling
// thread enters for the scope's life, and running a command line.
#pragma once

#include <algorithm>
#include <chrono>
#include <span>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../interop/netns_support.hpp"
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

// Runs a command line through /bin/sh; answers its exit code and output.
struct CommandResult {
  int code = -1;
  std::string out;
};
CommandResult sh(const std::string& command_line);

// Creates a namespace named after the tag, moves the calling thread into it
// and brings its loopback up. The destructor moves the thread back and
// deletes the namespace. `ok()` is false (and `why()` says why) when not
// root or when `ip netns` fails; the test then skips.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& tag) {
    if (why_ = netns_unavailable(); !why_.empty()) return;
    ns_.emplace(unique_name("tlk-" + tag + "-"));
    if (!ns_->ok()) {
      why_ = "ip netns add failed";
      return;
    }
    enter_.emplace(ns_->name());
    if (!enter_->ok()) why_ = "cannot enter the namespace";
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return enter_ && enter_->ok(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return ns_->name(); }

 private:
  std::string why_;
  std::optional<Netns> ns_;
  std::optional<EnterNetns> enter_;  // left before the namespace goes
};

// A second namespace that the test does not enter itself (the peer end of
// a veth pair); deleted with the scope.
class PeerNetns : public Netns {
 public:
  explicit PeerNetns(const std::string& tag) : Netns(unique_name("tlk-" + tag + "-")) {}
};

// Moves the calling thread into the named namespace for good (for threads
// that the test starts and joins).
bool enter_netns(const std::string& name);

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

#define TLK_ENTER_NETNS(var, tag)                       \
  ::tarnlink::testing::NetnsScope var(tag);             \
  if (!var.ok()) GTEST_SKIP() << var.why()

}  // namespace tarnlink::testing
