// The packet pump, the scaffold both tunnels' runtimes run on: each engine
// brings its steps (seal from the TUN device to the socket, receive from
// the socket to the TUN device, timers) and this runs them. Every thread
// repeats its step while the pump runs, with buffers it allocated once when
// it started. What the threads share here:
//   - the running flag, read at the top of every pass;
//   - the interrupt event, which wakes the TUN reader out of a blocked read
//     when the pump stops;
//   - the first-failure slot: the first failure stays, every failure clears
//     the running flag. A thread that holds its engine's session lock may
//     take the slot's mutex; nothing that holds the slot's mutex takes a
//     session lock.
// The pump's health is read here alone: a thread that ends while the pump
// runs, whether its step failed, asked to end or threw, records a failure
// (its step's own text when it recorded one, else "{name} ended" or
// "{name} ended by an exception: {what}"), and the pump is unhealthy from
// then on. Starting is all or nothing: when a thread cannot start, those
// already started are stopped and joined before the error returns.
// Stopping clears the flag, signals the event and joins the threads in
// their start order.
//
// The batches a pump's data threads move per wake-up, over the buffers the
// thread allocated once: the datagrams queued on the socket taken in one
// receive, the datagrams a thread sealed sent with as few system calls as
// the socket allows (on Linux one sendmmsg, each run of equal-sized
// datagrams one segmented message), and the packets it opened written to
// the TUN device together (on Linux consecutive segments of one TCP stream
// joined into one super-packet); while datagrams come close together, the
// socket reader holds a batch a little for the rest of a TCP train
// (`TrainHold`). Both tunnels' pumps use them; nothing here allocates or
// locks.
//
// The other pieces both pumps share: the engine behind its lock
// (`LockedSession`, with `SessionMutex`, which spins a little before it
// sleeps), taken around one engine call at a time; the layout of the
// counters (`PumpCounters`: each data thread's on cache lines of their
// own); the batch (`kPumpBatch`); the TUN reader's pass (`seal_queued`:
// what was sealed goes out before a read's failure is told); the reading
// of a failed socket receive (`classify_receive_failure`); and the
// reports' arithmetic. Which engine calls a thread makes under the lock,
// and with which sends, is each pump's own.
//
// Creating and starting return `Result`; once running, a thread reports a
// failure by recording its text in the first-failure slot (`fail`).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

#include "base/error.hpp"
#include "platform/thread.hpp"
#include "platform/tun.hpp"
#include "platform/udp.hpp"

namespace tarnlink::device {

// The lock around a tunnel's engine. Its critical sections last a
// microsecond or two (one seal or open), far less than putting a thread to
// sleep and waking it again, so a waiter spins a little before it sleeps.
// The state is 0 (free), 1 (held) or 2 (held, maybe with sleepers). A
// waiter sleeps on a condition variable, never on the atomic itself: the
// Windows build's std::atomic wait could miss its notify and leave a
// waiter asleep on a free lock. Taking `sleep_` in the unlock that found
// sleepers orders its wake-up after the sleeper's last look at the state;
// it wakes the sleeper once it has let go, so that the sleeper need not
// wait for `sleep_` again.
class SessionMutex {
 public:
  void lock() {
    std::uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpins; ++i) {
      relax();
      c = 0;
      if (state_.load(std::memory_order_relaxed) == 0 && state_.compare_exchange_weak(c, 1, std::memory_order_acquire))
        return;
    }
    std::unique_lock sleeping(sleep_);
    while (state_.exchange(2, std::memory_order_acquire) != 0) woken_.wait(sleeping);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) != 2) return;
    { std::lock_guard sleeping(sleep_); }
    woken_.notify_one();
  }

 private:
  static constexpr int kSpins = 100;
  static void relax() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_pause();
#endif
  }
  std::atomic<std::uint32_t> state_{0};
  std::mutex sleep_;
  std::condition_variable woken_;
};

inline constexpr std::size_t kCacheLine = 64;

// `Part` on cache lines of its own.
template <typename Part>
struct alignas(kCacheLine) OnOwnCacheLines : Part {};

// The counters of a pump: those its TUN reader writes (`Seal`) and those
// its socket reader writes (`Receive`), each part on cache lines of its
// own, so that the two data threads never pull one line back and forth
// between their cores. The fields are reached as members of the whole.
template <typename Seal, typename Receive>
struct PumpCounters : OnOwnCacheLines<Seal>, OnOwnCacheLines<Receive> {};

// For the pumps' traffic reports, whose texts are each pump's own: the
// growth of a counter since the last report (0 when it shrank), and a byte
// growth over `seconds` in Mbit/s (0 over no time).
constexpr std::uint64_t counter_growth(std::uint64_t now, std::uint64_t before) {
  return now > before ? now - before : 0;
}
constexpr double mbit_per_s(std::uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds / 1'000'000.0 : 0.0;
}

// An engine behind its session lock, shared by a pump's threads: each
// engine call (one seal, one open, one tick) holds `mutex` for itself.
template <typename Engine>
struct LockedSession {
  template <typename... Args>
  explicit LockedSession(Args&&... args) : engine(std::forward<Args>(args)...) {}
  SessionMutex mutex;
  Engine engine;
};

// What the failure of a socket receive means to a pump's socket reader.
enum class ReceiveFailure {
  // Timed out or found nothing: the next receive.
  Quiet,
  // Only an ICMP error came back (port, host or network unreachable, or a
  // reset): passed over.
  Unreachable,
  // A datagram longer than the buffer: dropped and counted, the socket is
  // fine.
  Oversized,
  // The socket failed: the thread ends.
  Fatal,
};
ReceiveFailure classify_receive_failure(const Error& e);

// What a step wants after one pass: another one, or the end of its thread.
enum class PumpPass { Again, End };

// Tells the first failure of a pump, under the failure slot's mutex (the
// runtime's log line).
using FailureLog = void (*)(const std::string& text);

// What the threads of one pump share.
class PumpState {
 public:
  PumpState(std::shared_ptr<platform::InterruptEvent> interrupt, FailureLog log)
      : interrupt_(std::move(interrupt)), log_(log) {}
  PumpState(const PumpState&) = delete;
  PumpState& operator=(const PumpState&) = delete;

  bool running() const { return running_.load(); }
  const platform::InterruptEvent& interrupt() const { return *interrupt_; }

  // Records a failure and clears the running flag. Only the first failure
  // is kept; it alone is told to the pump's failure log. Answers whether
  // this one was the first.
  bool fail(std::string text);
  // A copy of the first failure, if any.
  std::optional<std::string> failure() const;
  // Running, and no failure recorded.
  bool healthy() const;

 private:
  friend class PumpThreads;
  void request_stop();
  // A thread's loop returned (`exception` null) or threw.
  void thread_ended(const std::string& name, const std::exception_ptr& exception);

  std::atomic<bool> running_{true};
  std::shared_ptr<platform::InterruptEvent> interrupt_;
  FailureLog log_ = nullptr;
  mutable std::mutex failure_mutex_;
  std::optional<std::string> failure_;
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

// Called for each thread, in start order, just before it starts: an error
// stops the start as a thread that cannot start does. Tests use it to fail
// a start or to change a thread's loop (to end it, or to throw in it).
using PumpThreadHook = std::function<Result<void>(PumpThread& thread)>;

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

  // A running state with a new interrupt event, and no thread yet; `log`
  // tells the first failure. A failure gets the context "creating
  // interrupt event".
  static Result<PumpThreads> create(FailureLog log = nullptr);

  // Starts the threads in order, each after `hook` when there is one. When
  // one cannot start, the running flag is cleared, the event signalled and
  // the threads already started joined; then the error returns with the
  // context "starting thread {name}" and nothing runs any more.
  Result<void> start(std::vector<PumpThread> threads, const PumpThreadHook& hook = {});

  // Clears the running flag, signals the event (a failure to signal is
  // passed over) and joins the threads in start order. Answers how many
  // ended abnormally (by an exception), or nothing when nothing was left to
  // stop. The state is released afterwards.
  std::optional<std::size_t> stop();

  // Empty once stopped or moved from.
  const std::shared_ptr<PumpState>& state() const { return state_; }
  // The first failure, if any; nothing once stopped.
  std::optional<std::string> failure() const { return state_ ? state_->failure() : std::nullopt; }
  // Running with no failure recorded; false once stopped.
  bool healthy() const { return state_ && state_->healthy(); }

 private:
  std::shared_ptr<PumpState> state_;
  std::vector<platform::Thread> threads_;
};

// The most datagrams or packets one batch holds.
inline constexpr std::size_t kMaxPumpBatch = platform::kMaxUdpBatch;

// How many packets or datagrams a data thread moves per wake-up at most:
// the packets queued on the TUN device (a super-packet's segments) sealed
// and sent together, or the datagrams queued on the socket taken in one
// receive.
inline constexpr std::size_t kPumpBatch = 64;
static_assert(kPumpBatch <= kMaxPumpBatch);

using PacketView = std::span<const std::uint8_t>;

// Views of up to N datagrams or packets, in order, into a thread's buffers.
template <std::size_t N>
class PacketBatch {
  static_assert(N <= kMaxPumpBatch);

 public:
  void push(PacketView p) { items_[size_++] = p; }
  bool full() const { return size_ == N; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::span<const PacketView> view() const { return {items_.data(), size_}; }
  void clear() { size_ = 0; }

 private:
  std::array<PacketView, N> items_{};
  std::size_t size_ = 0;
};

// Receive slots over the thread's buffers `first`, `first + 1`, ...
template <std::size_t N>
std::array<platform::RecvSlot, N> receive_slots(PumpBuffers& buffers, std::size_t first = 0) {
  std::array<platform::RecvSlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) slots[i].buffer = buffers[first + i];
  return slots;
}

// Sends the datagrams in order on the connected socket, as few system calls
// as it allows. Each that cannot go out is told to `on_error` (the caller's
// log line) and the rest still go.
void send_datagrams(platform::UdpSocket& socket, std::span<const PacketView> datagrams,
                    void (*on_error)(const Error& error));

// One pass of a TUN reader: waits for a packet on `tun` (or for the
// interrupt), then takes those queued behind it, up to N in all, handing
// each to `seal(packet)` while the device lends it; `seal` answers false
// when its engine failed, and nothing more is taken. Then `send()` sends
// what was sealed, and only then does the error of a read that failed
// after the first packet return: what was sealed before it still goes
// out. A first read that fails returns its error at once. `Tun` is a
// platform::TunDevice (or a stand-in with its two receives).
template <std::size_t N, typename Tun, typename Seal, typename Send>
Result<void> seal_queued(Tun& tun, const platform::InterruptEvent& interrupt, Seal&& seal, Send&& send) {
  auto first = tun.receive(interrupt);
  if (!first) return fail(std::move(first.error()));
  bool go = seal(first->data());
  first->release();
  std::optional<Error> failed;
  for (std::size_t taken = 1; go && taken < N; ++taken) {
    auto more = tun.try_receive();
    if (!more) {
      failed = std::move(more.error());
      break;
    }
    if (!*more) break;
    go = seal((*more)->data());
  }
  send();
  if (failed) return fail(std::move(*failed));
  return {};
}

// A TCP segment after which more of its stream is on the way: IPv4, not a
// fragment, the flags ACK without PSH, FIN, SYN, RST or URG, and payload.
bool more_of_stream_expected(PacketView packet);

// A socket reader's hold for the rest of a TCP train, for both pumps. The
// reader takes what is queued on the socket, opens it and tries once more
// before it writes the batch to the TUN device. While datagrams come close
// together (a receive took more than one, or a try found more), a try that
// finds nothing, after a TCP segment with more of its stream to come,
// sleeps `kWait` and takes what came meanwhile, at most `kMaxWaits` times
// a batch: the receiving stack then takes the train in one pass and
// acknowledges it once. A wait that finds nothing ends the close
// succession, so a lone datagram, or the first after a quiet spell, is
// never held. What it costs: a batch that ends a train is written up to
// kMaxWaits * kWait late, and each wait is one more wake-up of the reader.
class TrainHold {
 public:
  static constexpr std::chrono::microseconds kWait{50};
  static constexpr int kMaxWaits = 4;

  // Gathers one batch in `slots`, whose first `got` datagrams the batch's
  // first receive took. Each receive's datagrams go to `take(datagrams)`,
  // which answers false when nothing more may be taken (the session
  // failed); then `receive(rest, delay)` tries for more into the slots
  // from the first again (the datagrams taken were consumed), at once for
  // a zero delay, else after sleeping `delay`. `more_expected()` says
  // whether the last packet opened is a TCP segment with more of its
  // stream to come. A receive that fails ends the batch; its error is left
  // to the next waiting receive. Answers what the last `take` answered.
  template <typename Take, typename Receive, typename MoreExpected>
  bool gather(std::span<platform::RecvSlot> slots, std::size_t got, Take&& take, Receive&& receive,
              MoreExpected&& more_expected) {
    if (got > 1) close_together_ = true;
    int waits = 0;
    for (std::size_t taken = 0;;) {
      if (!take(slots.first(got))) return false;
      taken += got;
      if (taken >= slots.size()) return true;
      const auto rest = slots.first(slots.size() - taken);
      Result<std::size_t> more = receive(rest, std::chrono::microseconds{0});
      if (more && *more > 0) close_together_ = true;
      if (more && *more == 0 && close_together_ && waits < kMaxWaits && more_expected()) {
        ++waits;
        more = receive(rest, kWait);
        if (more && *more == 0) close_together_ = false;
      }
      if (!more || *more == 0) return true;
      got = *more;
    }
  }

 private:
  bool close_together_ = false;
};

// What writing a batch to the TUN device came to.
struct TunWriteOutcome {
  std::uint64_t bytes = 0;   // of the packets written
  std::size_t failed = 0;    // packets not written
  std::optional<Error> error;  // the last write's that failed
};

// Writes the packets (at most kMaxPumpBatch) to the device in order.
TunWriteOutcome write_packets(platform::TunDevice& device, std::span<const PacketView> packets);

}  // namespace tarnlink::device
