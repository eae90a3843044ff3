// The pump scaffolding: all-or-nothing start, the first-failure slot, the
// failures of threads that end on their own, and the per-thread buffers;
// and the batched send over a loopback socket.
#include "device/packet_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <span>
#include <vector>
#include <optional>

#include "platform/udp.hpp"

namespace tarnlink::device {
namespace {

using namespace std::chrono_literals;

// Something every step holds: it expires once no step is left anywhere.
using Token = std::shared_ptr<int>;

// A step that only waits for the pump to stop.
struct Idle {
  Token token;
  PumpPass operator()(PumpState&, PumpBuffers&) {
    std::this_thread::sleep_for(1ms);
    return PumpPass::Again;
  }
};

// Waits at most 10 s for `done`.
template <typename F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(PumpThreads, AThreadThatCannotStartStopsAndJoinsTheStartedOnes) {
  for (int failing : {0, 1, 2}) {
    SCOPED_TRACE(failing);
    auto threads = PumpThreads::create();
    ASSERT_TRUE(threads) << threads.error().chain();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weak = token;
    std::vector<PumpThread> list;
    for (const char* name : {"one", "two", "three"}) list.push_back(pump_thread(name, {}, Idle{token}));
    token.reset();

    int calls = 0;
    std::vector<std::string> names;
    auto starter = [&](PumpThread& t) -> Result<void> {
      names.push_back(t.name);
      if (calls++ == failing) return fail("no more threads");
      return {};
    };
    auto started = threads->start(std::move(list), starter);
    ASSERT_FALSE(started);
    const char* failed_name = failing == 0 ? "one" : failing == 1 ? "two" : "three";
    EXPECT_EQ(started.error().chain(), std::string("starting thread ") + failed_name + ": no more threads");
    EXPECT_EQ(names.size(), size_t(failing + 1)) << "a thread was started after the failure";
    // Every step is gone: the started threads have ended, the others were
    // never run.
    EXPECT_TRUE(weak.expired()) << "a started thread still runs";
    EXPECT_FALSE(threads->state());
    EXPECT_EQ(threads->stop(), std::nullopt);
  }
}

TEST(PumpThreads, TheFirstFailureStaysAndEveryFailureClearsRunning) {
  static std::atomic<int> first_calls{0};
  static std::string first_text;
  auto threads = PumpThreads::create([](const std::string& text) {
    ++first_calls;
    first_text = text;
  });
  ASSERT_TRUE(threads);
  PumpState& state = *threads->state();
  EXPECT_TRUE(state.running());
  EXPECT_EQ(state.failure(), std::nullopt);

  // Several threads fail at once: one text stays, told once.
  std::vector<PumpThread> list;
  for (const char* name : {"a", "b", "c"}) {
    list.push_back(pump_thread(name, {}, [name = std::string(name)](PumpState& s, PumpBuffers&) {
      s.fail("failed in " + name);
      return PumpPass::End;
    }));
  }
  ASSERT_TRUE(threads->start(std::move(list)));
  ASSERT_TRUE(eventually([&] { return !state.running(); }));
  std::this_thread::sleep_for(50ms);
  const auto kept = state.failure();
  ASSERT_TRUE(kept);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(first_text, *kept);

  // A later failure neither replaces the text nor calls back, but clears
  // the flag all the same.
  EXPECT_FALSE(state.fail("later"));
  EXPECT_FALSE(state.running());
  EXPECT_EQ(state.failure(), kept);
  EXPECT_EQ(first_calls.load(), 1);
  EXPECT_EQ(threads->stop(), std::optional<size_t>(0));
}

TEST(PumpThreads, AThreadThatEndsWhileRunningIsAFailure) {
  struct Case {
    const char* what;
    std::function<PumpPass(PumpState&, PumpBuffers&)> step;
    std::string failure;
    size_t abnormal;
  };
  const Case cases[] = {
      {"clean end", [](PumpState&, PumpBuffers&) { return PumpPass::End; }, "ends ended", 0},
      {"exception", [](PumpState&, PumpBuffers&) -> PumpPass { throw std::runtime_error("boom"); },
       "ends ended by an exception: boom", 1},
      {"its own failure",
       [](PumpState& s, PumpBuffers&) {
         s.fail("tun read failed: gone");
         return PumpPass::End;
       },
       "tun read failed: gone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto threads = PumpThreads::create();
    ASSERT_TRUE(threads);
    auto state = threads->state();
    std::vector<PumpThread> list;
    list.push_back(pump_thread("runs", {}, Idle{}));
    list.push_back(pump_thread("ends", {}, c.step));
    ASSERT_TRUE(threads->start(std::move(list)));
    ASSERT_TRUE(eventually([&] { return !threads->healthy(); }));
    EXPECT_EQ(threads->failure(), std::optional<std::string>(c.failure));
    EXPECT_FALSE(state->running()) << "the others are stopped too";
    // Stop joins both; the one that threw is told.
    EXPECT_EQ(threads->stop(), std::optional<size_t>(c.abnormal));
    EXPECT_FALSE(threads->state());
    EXPECT_EQ(threads->failure(), std::nullopt);
  }
}

TEST(PumpThreads, ThreadsEndedByTheStopRecordNothing) {
  auto threads = PumpThreads::create();
  ASSERT_TRUE(threads);
  auto state = threads->state();
  std::vector<PumpThread> list;
  list.push_back(pump_thread("runs", {}, Idle{}));
  ASSERT_TRUE(threads->start(std::move(list)));
  EXPECT_TRUE(threads->healthy());
  EXPECT_EQ(threads->stop(), std::optional<size_t>(0));
  EXPECT_EQ(state->failure(), std::nullopt);
  EXPECT_FALSE(threads->healthy());
}

TEST(PumpThreads, EachThreadKeepsItsZeroedBuffersForEveryPass) {
  auto threads = PumpThreads::create();
  ASSERT_TRUE(threads);
  struct Seen {
    std::atomic<int> passes{0};
    std::atomic<bool> same{true}, zeroed{true};
  };
  auto seen = std::make_shared<Seen>();
  auto step = [seen, first = std::vector<uint8_t*>{}](PumpState&, PumpBuffers& b) mutable {
    const bool first_pass = first.empty();
    for (size_t i = 0; i < 3; ++i) {
      if (first_pass) {
        first.push_back(b[i].data());
        for (uint8_t x : b[i])
          if (x != 0) seen->zeroed = false;
      } else if (b[i].data() != first[i] || b[i][0] != 0xff - i) {
        seen->same = false;  // not the memory, or not the bytes, of the pass before
      }
      if (b[i].size() != 100) seen->same = false;
      b[i][0] = uint8_t(0xff - i);
    }
    return ++seen->passes < 5 ? PumpPass::Again : PumpPass::End;
  };
  ASSERT_TRUE(threads->start({}));
  std::vector<PumpThread> list;
  list.push_back(pump_thread("buffers", {.buffers = 3, .buffer_bytes = 100}, step));
  ASSERT_TRUE(threads->start(std::move(list)));
  ASSERT_TRUE(eventually([&] { return threads->state()->failure().has_value(); }));
  EXPECT_EQ(seen->passes.load(), 5);
  EXPECT_TRUE(seen->same);
  EXPECT_TRUE(seen->zeroed);
  EXPECT_TRUE(threads->stop());
  // Nothing left to start on, nor to stop.
  EXPECT_FALSE(threads->start({}));
  EXPECT_EQ(threads->stop(), std::nullopt);
}

TEST(PumpThreads, DroppingRunningThreadsStopsThem) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  {
    auto threads = PumpThreads::create();
    ASSERT_TRUE(threads);
    std::vector<PumpThread> list;
    list.push_back(pump_thread("idle", {}, Idle{token}));
    token.reset();
    ASSERT_TRUE(threads->start(std::move(list)));
    PumpThreads moved = std::move(*threads);
    EXPECT_FALSE(threads->state());
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

// A batch send goes on past a datagram the socket refuses, wherever it
// stands in the batch, keeps the order and tells the refusal once.
TEST(PumpBatch, SendsInOrderPastARefusedDatagram) {
  const net::Ipv4Addr loopback(127, 0, 0, 1);
  auto bound = [&] {
    auto s = platform::UdpSocket::create_v4();
    EXPECT_TRUE(s && s->bind({loopback, 0}));
    return std::move(*s);
  };
  static int refusals;
  // Tag 0 is the datagram longer than UDP allows; 6 is shorter than the
  // rest, which ends the run of equal sizes.
  for (std::size_t refused_at : {3, 0, 5}) {
    SCOPED_TRACE(refused_at);
    std::vector<uint8_t> order = {1, 2, 3, 5, 6};
    order.insert(order.begin() + std::ptrdiff_t(refused_at), 0);
    platform::UdpSocket peer = bound();
    ASSERT_TRUE(peer.set_recv_timeout(std::chrono::milliseconds(5000)));
    platform::UdpSocket s = bound();
    ASSERT_TRUE(s.connect(*peer.local_address()));
    std::vector<std::vector<uint8_t>> data;
    for (uint8_t tag : order) data.push_back(std::vector<uint8_t>(tag == 0 ? 70000 : tag == 6 ? 300 : 1200, tag));
    std::vector<PacketView> views(data.begin(), data.end());
    refusals = 0;
    send_datagrams(s, views, [](const Error&) { ++refusals; });
    EXPECT_EQ(refusals, 1);
    std::vector<uint8_t> buf(2000);
    for (uint8_t tag : order) {
      if (tag == 0) continue;
      auto n = peer.recv(buf);
      ASSERT_TRUE(n) << int(tag);
      EXPECT_EQ(*n, tag == 6 ? 300u : 1200u);
      EXPECT_EQ(buf[0], tag);
    }
  }
}

// A TUN reader's pass sends what it sealed before it tells a read that
// failed behind the first packet; a first read that fails sends nothing;
// an engine that fails stops the taking, and what it sealed still goes.
TEST(PumpBatch, ATunReadThatFailsMidBatchSendsWhatWasSealedFirst) {
  // A stand-in device: the packets queued on it, an entry without a value
  // being a failed read.
  struct Lent {
    std::vector<uint8_t> bytes;
    std::span<const uint8_t> data() const { return bytes; }
    void release() {}
  };
  struct Tun {
    std::vector<std::optional<uint8_t>> queue;
    std::size_t next = 0;
    Result<Lent> receive(const platform::InterruptEvent&) {
      auto more = try_receive();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail("nothing queued");
      return std::move(**more);
    }
    Result<std::optional<Lent>> try_receive() {
      if (next == queue.size()) return std::optional<Lent>();
      const auto entry = queue[next++];
      if (!entry) return fail("read failed");
      return std::optional<Lent>(Lent{{*entry}});
    }
  };
  auto interrupt = platform::InterruptEvent::create();
  ASSERT_TRUE(interrupt);
  struct Case {
    const char* name;
    std::vector<std::optional<uint8_t>> queue;
    int failing_seal;  // the packet whose seal fails; 0 for none
    std::vector<uint8_t> sent;
    bool send_called;
    bool read_error;
  };
  const Case cases[] = {
      {"a read fails behind two packets", {1, 2, std::nullopt, 4}, 0, {1, 2}, true, true},
      {"the first read fails", {std::nullopt, 2}, 0, {}, false, true},
      {"the queue runs dry", {1, 2, 3}, 0, {1, 2, 3}, true, false},
      {"the engine fails on the second", {1, 2, 3}, 2, {1}, true, false},
      {"a full batch leaves the rest queued", {1, 2, 3, 4, 5}, 0, {1, 2, 3, 4}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tun tun{c.queue};
    std::vector<uint8_t> sealed, sent;
    bool send_called = false;
    auto r = seal_queued<4>(
        tun, **interrupt,
        [&](std::span<const uint8_t> p) {
          if (p[0] == c.failing_seal) return false;
          sealed.push_back(p[0]);
          return true;
        },
        [&] {
          send_called = true;
          sent = sealed;
        });
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(send_called, c.send_called);
    EXPECT_EQ(!r, c.read_error);
  }
}

}  // namespace
}  // namespace tarnlink::device
