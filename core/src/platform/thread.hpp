// Named threads that never take the process down.
//
// A `Thread` runs its body with every exception caught (an escaping one marks
// the thread as ended abnormally), and its destructor joins a thread that is
// still joinable, so dropping a handle never aborts the process.
//
// Starting returns `Result<Thread>`; `join` answers false for a body that
// ended by an exception.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace tarnlink::platform {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `body` on a new thread; an empty name leaves the thread unnamed.
  static Result<Thread> start(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.joinable(); }
  // Waits for the thread; answers false when its body ended by an exception.
  bool join();
  // Lets the thread run on its own until the process ends.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::shared_ptr<bool> ok_;
};

void sleep_for(std::chrono::nanoseconds d);

// Names the calling thread for debuggers and system tools, cut to what the
// system keeps.
void name_this_thread(const std::string& name);

}  // namespace tarnlink::platform
