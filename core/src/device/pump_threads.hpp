// The threads of a packet pump, shared by the WireGuard and the OpenVPN
// pumps: each engine brings its steps (seal from the TUN device to the
// socket, receive from the socket to the TUN device, timers) and this runs
// them. Every thread repeats its step while the pump runs, with buffers it
// allocated once when it started. What the threads share here:
//   - the running flag, read at the top of every pass;
//   - the interrupt event, which wakes the TUN reader out of a blocked read
//     when the pump stops;
//   - the first-failure slot: the first failure stays, every failure clears
//     the running flag. A thread that holds its engine's session lock may
//     take the slot's mutex; nothing that holds the slot's mutex takes a
//     session lock;
//   - which threads ended on their own while the pump still ran.
// Starting is all or nothing: when a thread cannot start, those already
// started are stopped and joined before the error returns. Stopping clears
// the flag, signals the event and joins the threads in their start order.
//
// Creating and starting return `Result`; once running, a thread reports a
// failure by recording its text in the first-failure slot (`fail`), and a
// thread that ends on its own, by an exception too, is marked
// (`ended_early`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/thread.hpp"
#include "platform/tun.hpp"

namespace tarnlink::tunnel {

// How a pump starts its threads; tests substitute one that fails.
using ThreadStarter = std::function<Result<platform::Thread>(std::string name, std::function<void()> body)>;

// What a step wants after one pass: another one, or the end of its thread.
enum class PumpPass { Again, End };

// What the threads of one pump share.
class PumpState {
 public:
  explicit PumpState(std::shared_ptr<platform::InterruptEvent> interrupt) : interrupt_(std::move(interrupt)) {}
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;

  bool running() const { return running_.load(); }
  const platform::InterruptEvent& interrupt() const { return *interrupt_; }

  // Records a failure and clears the running flag. Only the first failure
  // is kept; it alone is handed to `on_first`, under the slot's mutex.
  // Answers whether this one was the first.
  bool fail(std::string text, void (*on_first)(const std::string& text) = nullptr);
  // A copy of the first failure, if any.
  std::optional<std::string> failure() const;

  // Whether the thread at `index` (in start order) ended on its own, by its
  // step or an exception, while the running flag was still set.
  bool ended_early(std::size_t index) const {
    return index < 32 && (ended_early_.load() & (std::uint32_t{1} << index)) != 0;
  }

 private:
  friend class PumpThreads;
  void request_stop();
  void note_end(std::size_t index);

  std::atomic<bool> running_{true};
  std::shared_ptr<platform::InterruptEvent> interrupt_;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
  std::atomic<std::uint32_t> ended_early_{0};
};

// The buffers of one thread: `count` buffers of `bytes` bytes each, zeroed,
// allocated when the thread starts and reused for every pass.
class PumpBuffers {
 public:
  PumpBuffers(std::size_t count, std::size_t bytes)
      : data_(std::make_unique<std::uint8_t[]>(count * bytes)), bytes_(bytes) {}
  std::span<std::uint8_t> operator[](std::size_t i) { return {data_.get() + i * bytes_, bytes_}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t bytes_;
};

struct PumpThreadShape {
  std::size_t buffers = 0;
  std::size_t buffer_bytes = 0;
  // A wait before every pass (the timers' tick); none when zero.
  std::chrono::nanoseconds pause{0};
};

// One thread of a pump: its name and its loop.
struct PumpThread {
  std::string name;
  std::function<void(PumpState&)> loop;
};

// The thread that runs `step(state, buffers)` pass after pass, each after
// the shape's pause, while the pump runs and the step asks for another
// pass. `step` owns what it holds of the pump (engine, socket, device,
// counters), which is released when the thread ends.
template <typename Step>
PumpThread pump_thread(std::string name, PumpThreadShape shape, Step step) {
  return {std::move(name), [shape, step = std::move(step)](PumpState& state) mutable {
            PumpBuffers buffers(shape.buffers, shape.buffer_bytes);
            while (state.running()) {
              if (shape.pause.count() > 0) platform::sleep_for(shape.pause);
              if (step(state, buffers) == PumpPass::End) return;
            }
          }};
}

// The running threads of one pump and their shared state. Move-only;
// destroying it stops what runs.
class PumpThreads {
 public:
  PumpThreads() = default;
  PumpThreads(PumpThreads&&) noexcept = default;
  PumpThreads& operator=(PumpThreads&& o) noexcept;
  PumpThreads(const PumpThreads&) = delete;
  PumpThreads& operator=(const PumpThreads&) = delete;
  ~PumpThreads() { stop(); }

  // A running state with a new interrupt event, and no thread yet. A
  // failure gets the context "creating interrupt event".
  static Result<PumpThreads> create();

  // Starts the threads in order through `starter`. When one cannot start,
  // the running flag is cleared, the event signalled and the threads already
  // started joined; then the error returns with the context
  // "starting thread {name}" and nothing runs any more.
  Result<void> start(std::vector<PumpThread> threads, const ThreadStarter& starter = platform::Thread::start);

  // Clears the running flag, signals the event (a failure to signal is
  // passed over) and joins the threads in start order. Answers how many
  // ended abnormally (by an exception), or nothing when nothing was left to
  // stop. The state is released afterwards.
  std::optional<std::size_t> stop();

  // Empty once stopped or moved from.
  const std::shared_ptr<PumpState>& state() const { return state_; }

 private:
  std::shared_ptr<PumpState> state_;
  std::vector<platform::Thread> threads_;
};

}  // namespace tarnlink::tunnel
