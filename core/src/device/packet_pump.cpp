/*
 * Implements the pump's shared failure slot, the thread lifecycle and the per-batch helpers. Each
 * thread's loop is wrapped so that its end, whether normal or by exception, reaches thread_ended,
 * which turns any end while the pump runs into a failure. stop() clears the flag, wakes the TUN
 * reader and joins the threads in start order.
 */
#include "device/packet_pump.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tarnlink::device {

// The log call runs under the mutex, so only the first text is logged and racing failures are
// serialized. The running flag is cleared on every call, not only the first.
bool PumpState::fail(std::string text) {
  std::lock_guard lock(failure_mutex_);
  const bool first = !failure_;
  if (first) {
    if (log_) log_(text);
    failure_ = std::move(text);
  }
  running_.store(false);
  return first;
}

bool PumpState::healthy() const {
  std::lock_guard lock(failure_mutex_);
  return !failure_ && running_.load();
}

std::optional<std::string> PumpState::failure() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void PumpState::request_stop() {
  running_.store(false);
  if (interrupt_) (void)interrupt_->signal();
}

// A thread that ends while the pump runs leaves one direction (or the
// timers) dead: that is a failure like any other. A step that recorded its
// own failure has already cleared the flag, so its text stays.
void PumpState::thread_ended(const std::string& name, const std::exception_ptr& exception) {
  // Threads joined by stop() see the cleared flag and record nothing.
  if (!running_.load()) return;
  if (!exception) {
    fail(fmt::format("{} ended", name));
    return;
  }
  try {
    // Rethrowing is the only way to reach what() from an exception_ptr. An exception not derived
    // from std::exception gets the bare text.
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    fail(fmt::format("{} ended by an exception: {}", name, e.what()));
  } catch (...) {
    fail(fmt::format("{} ended by an exception", name));
  }
}

PumpThreads& PumpThreads::operator=(PumpThreads&& o) noexcept {
  if (this != &o) {
    // The current threads are stopped and joined before this object takes over the other's state.
    stop();
    state_ = std::move(o.state_);
    threads_ = std::move(o.threads_);
  }
  return *this;
}

Result<PumpThreads> PumpThreads::create(FailureLog log) {
  PumpThreads t;
  t.state_ =
      std::make_shared<PumpState>(TL_TRY_CTX(platform::InterruptEvent::create(), "creating interrupt event"), log);
  return t;
}

Result<void> PumpThreads::start(std::vector<PumpThread> threads, const PumpThreadHook& hook) {
  if (!state_) return fail("the pump is not running");
  threads_.reserve(threads_.size() + threads.size());
  for (auto& t : threads) {
    // The end is recorded however the loop ends, an exception included,
    // which then goes on to the thread, which tells it at the join.
    auto body = [state = state_, name = t.name](const std::function<void(PumpState&)>& loop) {
      try {
        loop(*state);
      } catch (...) {
        state->thread_ended(name, std::current_exception());
        throw;
      }
      state->thread_ended(name, nullptr);
    };
    // The hook runs first, and its error is handled exactly like a thread that failed to start.
    Result<platform::Thread> started = [&]() -> Result<platform::Thread> {
      if (hook) TL_TRY(hook(t));
      return platform::Thread::start(t.name, [body, loop = std::move(t.loop)] { body(loop); });
    }();
    if (!started) {
      // stop() also joins threads from earlier start calls and releases the state, so a later
      // start fails with "the pump is not running".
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

ReceiveFailure classify_receive_failure(const Error& e) {
  switch (platform::socket_error_kind(e)) {
    case platform::SocketErrorKind::WouldBlock:
    case platform::SocketErrorKind::TimedOut:
      return ReceiveFailure::Quiet;
    case platform::SocketErrorKind::ConnectionReset:
      return ReceiveFailure::Unreachable;
    case platform::SocketErrorKind::Truncated:
      return ReceiveFailure::Oversized;
    case platform::SocketErrorKind::Other:
      break;
  }
  // Only errors of kind Other fall through to the OS code. Refused, reset and unreachable codes
  // are passed over, and anything else ends the thread.
  const auto code = e.code();
  if (code == std::errc::connection_refused || code == std::errc::connection_reset ||
      code == std::errc::host_unreachable || code == std::errc::network_unreachable)
    return ReceiveFailure::Unreachable;
  return ReceiveFailure::Fatal;
}

void send_datagrams(platform::UdpSocket& socket, std::span<const PacketView> datagrams,
                    void (*on_error)(const Error& error)) {
  for (std::size_t i = 0; i < datagrams.size();) {
    auto sent = socket.send_batch(datagrams.subspan(i));
    if (sent) {
      i += *sent;
    } else {
      if (on_error) on_error(sent.error());
      ++i;  // the one that failed
    }
  }
}

bool more_of_stream_expected(PacketView p) {
  // 40 bytes is the smallest IPv4 header plus TCP header, and protocol 6 is TCP. The checks on
  // bytes 6 and 7 require the more-fragments flag to be clear and the fragment offset to be zero.
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return false;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl + 20 > p.size() || (p[6] & 0x3F) != 0 || p[7] != 0) return false;
  // Example: first byte 0x45 gives ihl 20, and a data-offset byte of 0x80 gives thl 32. A
  // 1452-byte packet with flags 0x10 then carries 1400 bytes of payload and answers true.
  const std::size_t thl = std::size_t{p[ihl + 12]} / 16 * 4;
  return (p[ihl + 13] & 0x3F) == 0x10 && thl >= 20 && ihl + thl < p.size();
}

TunWriteOutcome write_packets(platform::TunDevice& device, std::span<const PacketView> packets) {
  TunWriteOutcome out;
  if (packets.empty()) return out;
  // Clamping to kMaxPumpBatch keeps the span within the written-flags array.
  packets = packets.first(std::min(packets.size(), kMaxPumpBatch));
  std::array<bool, kMaxPumpBatch> written{};
  auto r = device.send_batch(packets, std::span(written).first(packets.size()));
  // Counting follows each written flag rather than r, so packets written before an error still add
  // their bytes.
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (written[i]) {
      out.bytes += packets[i].size();
    } else {
      ++out.failed;
    }
  }
  if (!r) out.error = std::move(r.error());
  return out;
}

}  // namespace tarnlink::device
