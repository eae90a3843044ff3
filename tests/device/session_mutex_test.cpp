// The engines' lock: it excludes (threads counting a plain counter under it
// lose nothing), and a thread that went to sleep waiting for it is woken
// when the holder lets go. Every case runs its threads against a deadline:
// a waiter that is never woken fails the case instead of hanging the
// binary, and its threads are left behind detached, holding only what they
// share with the case by shared ownership.
#include "device/packet_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnlink::device {
namespace {

using namespace std::chrono_literals;

// Runs each job on a thread of its own and answers whether all finished
// within `limit`. Those still running then are detached; the process's
// exit ends them.
bool all_finish_within(std::chrono::seconds limit, std::vector<std::function<void()>> jobs) {
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t count = 0;
  };
  auto finished = std::make_shared<Finished>();
  std::vector<std::thread> threads;
  for (auto& job : jobs) {
    threads.emplace_back([finished, job = std::move(job)] {
      job();
      std::lock_guard lock(finished->mutex);
      ++finished->count;
      finished->cv.notify_all();
    });
  }
  bool all = false;
  {
    std::unique_lock lock(finished->mutex);
    all = finished->cv.wait_for(lock, limit, [&] { return finished->count == jobs.size(); });
  }
  for (auto& t : threads) {
    if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  return all;
}

// What the threads of one case share; kept alive by each of them.
struct Shared {
  SessionMutex mutex;
  std::uint64_t counter = 0;  // plain: only the lock protects it
  std::atomic<bool> held{false};
  std::atomic<int> waiting{0};
};

TEST(SessionMutex, ThreadsCountingUnderContentionLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200'000;
  auto shared = std::make_shared<Shared>();
  auto start = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<void()>> jobs;
  for (int t = 0; t < kThreads; ++t) {
    jobs.push_back([shared, start] {
      while (!start->load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(shared->mutex);
        // A read and a later write, so that two holders at once show.
        const std::uint64_t seen = shared->counter;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        shared->counter = seen + 1;
      }
    });
  }
  jobs.push_back([start] { start->store(true); });
  ASSERT_TRUE(all_finish_within(30s, std::move(jobs))) << "a thread never got the lock";
  std::lock_guard lock(shared->mutex);
  EXPECT_EQ(shared->counter, std::uint64_t{kThreads} * kEach);
}

// The holder keeps the lock far longer than a waiter spins, so the waiters
// go to sleep; each unlock must wake one of them, round after round.
TEST(SessionMutex, WaitersThatWentToSleepAreWokenWhenTheHolderLetsGo) {
  constexpr int kWaiters = 3;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto shared = std::make_shared<Shared>();
    std::vector<std::function<void()>> jobs;
    jobs.push_back([shared] {
      std::lock_guard lock(shared->mutex);
      shared->held.store(true);
      // Until every waiter is at the lock, and then long enough for each to
      // be past its spins and asleep.
      while (shared->waiting.load() < kWaiters) std::this_thread::yield();
      std::this_thread::sleep_for(50ms);
      ++shared->counter;
    });
    for (int w = 0; w < kWaiters; ++w) {
      jobs.push_back([shared] {
        while (!shared->held.load()) std::this_thread::yield();
        ++shared->waiting;
        std::lock_guard lock(shared->mutex);
        ++shared->counter;
      });
    }
    ASSERT_TRUE(all_finish_within(10s, std::move(jobs))) << "a waiter was never woken";
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->counter, std::uint64_t{kWaiters} + 1);
  }
}

}  // namespace
}  // namespace tarnlink::device
