// Test helpers: a network namespace of the test's own that the calling
// thread enters for the scope's life, and running a command line.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tun.hpp"

namespace tarnlink::testing {

// Runs a command line through /bin/sh; answers its exit code and output.
struct CommandResult {
  int code = -1;
  std::string out;
};
CommandResult sh(const std::string& command_line);

// Creates "tlk-<tag>-<pid>-<n>", moves the calling thread into it and brings
// its loopback up. The destructor moves the thread back and deletes the
// namespace. `ok()` is false (and `why()` says why) when not root or when
// `ip netns` fails; the test then skips.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& tag);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return entered_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string why_;
  int original_ = -1;
  bool created_ = false;
  bool entered_ = false;
};

// A second namespace that the test does not enter itself (the peer end of
// a veth pair); deleted with the scope.
class PeerNetns {
 public:
  explicit PeerNetns(const std::string& tag);
  ~PeerNetns();
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;
  bool ok() const { return created_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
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
