/*
 * Runs each body on a std::thread with a shared flag that the body sets to true only when it
 * returns normally, so join can tell a clean end from an escaped exception.
 */
#include "platform/thread.hpp"

#include <system_error>

namespace tarnlink::platform {

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // The thread being replaced is waited for first, because overwriting a joinable std::thread
    // calls std::terminate.
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(o.thread_);
    ok_ = std::move(o.ok_);
  }
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

Result<Thread> Thread::start(std::string name, std::function<void()> body) {
  Thread t;
  t.ok_ = std::make_shared<bool>(false);
  try {
    // The flag is shared rather than borrowed because the handle may be moved or detached while
    // the body still runs.
    t.thread_ = std::thread([name = std::move(name), body = std::move(body), ok = t.ok_]() noexcept {
      if (!name.empty()) name_this_thread(name);
      try {
        body();
        *ok = true;
      } catch (...) {
        *ok = false;
      }
    });
  } catch (const std::system_error& e) {
    // std::thread reports a failed start by throwing system_error; its code becomes the error.
    return fail(Error::os(e.code()).context("cannot start thread"));
  }
  return t;
}

bool Thread::join() {
  if (!thread_.joinable()) return false;
  thread_.join();
  return ok_ && *ok_;
}

void sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace tarnlink::platform
