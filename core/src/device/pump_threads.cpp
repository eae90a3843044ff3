/*
 * Failures and stop requests both clear the shared running flag. Each thread body holds its own
 * shared pointer to the state, so the state stays alive until that thread ends. The owner drops
 * its pointer only after every thread has been joined.
 */
#include "device/pump_threads.hpp"

#include <utility>

namespace tarnlink::tunnel {

bool PumpState::fail(std::string text, void (*on_first)(const std::string& text)) {
  std::lock_guard lock(failure_mutex_);
  const bool first = !failure_;
  if (first) {
    if (on_first) on_first(text);
    failure_ = std::move(text);
  }
  running_.store(false);
  return first;
}

std::optional<std::string> PumpState::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void PumpState::request_stop() {
  running_.store(false);
  if (interrupt_) (void)interrupt_->signal();
}

void PumpState::note_end(std::size_t index) {
  // Only indices 0 to 31 fit the mask. An end that comes after the flag was cleared is an ordinary
  // stop and is not marked.
  if (index < 32 && running_.load()) ended_early_.fetch_or(std::uint32_t{1} << index);
}

PumpThreads& PumpThreads::operator=(PumpThreads&& o) noexcept {
  if (this != &o) {
    // The current threads are joined before the fields are overwritten, so none is left running
    // with no owner.
    stop();
    state_ = std::move(o.state_);
    threads_ = std::move(o.threads_);
  }
  return *this;
}

Result<PumpThreads> PumpThreads::create() {
  PumpThreads t;
  t.state_ = std::make_shared<PumpState>(TL_TRY_CTX(platform::InterruptEvent::create(), "creating interrupt event"));
  return t;
}

Result<void> PumpThreads::start(std::vector<PumpThread> threads, const ThreadStarter& starter) {
  if (!state_) return fail("the pump is not running");
  threads_.reserve(threads_.size() + threads.size());
  for (auto& t : threads) {
    // The index counts threads across every start call, which keeps it in step with ended_early's
    // numbering.
    const std::size_t index = threads_.size();
    // The mark is made however the loop ends, an exception included.
    auto body = [state = state_, index, loop = std::move(t.loop)] {
      struct EndMark {
        PumpState& state;
        std::size_t index;
        ~EndMark() { state.note_end(index); }
      } mark{*state, index};
      loop(*state);
    };
    auto started = starter(t.name, std::move(body));
    if (!started) {
      // Joins every thread started so far, including those from earlier start calls, and releases
      // the state; any later start then fails with "the pump is not running".
      stop();
      return fail(std::move(started.error()).context(fmt::format("starting thread {}", t.name)));
    }
    threads_.push_back(std::move(*started));
  }
  return {};
}

std::optional<std::size_t> PumpThreads::stop() {
  if (!state_) return std::nullopt;
  state_->request_stop();
  std::size_t abnormal = 0;
  for (auto& t : threads_) {
    if (t.joinable() && !t.join()) ++abnormal;
  }
  threads_.clear();
  state_.reset();
  return abnormal;
}

}  // namespace tarnlink::tunnel
