/*
 * Tests ReplayWindow, which accepts each message counter at most once. accept records a counter
 * and reports whether it was new and within kWindow of the greatest seen, while would_accept
 * answers the same question without recording anything. Counters at or above the limit argument
 * are refused.
 */
#include "wgengine/replay.hpp"

#include <gtest/gtest.h>

using tarnlink::wg::ReplayWindow;

namespace {

// The limit passed to every call; only the limit test goes near it.
constexpr std::uint64_t kLimit = 1'000'000;

TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrderWithinTheWindow) {
  ReplayWindow w;
  for (std::uint64_t c : {0u, 2u, 1u, 5u, 3u, 4u, 100u, 64u, 63u, 65u}) {
    EXPECT_TRUE(w.accept(c, kLimit)) << c;
    EXPECT_FALSE(w.accept(c, kLimit)) << c;
  }
  EXPECT_EQ(w.greatest(), 100u);
}

TEST(ReplayWindow, EdgeOfTheWindow) {
  ReplayWindow w;
  ASSERT_TRUE(w.accept(5000, kLimit));
  // The kWindow counters ending at the greatest seen, 5000, are acceptable, and oldest is the
  // lowest of them.
  const std::uint64_t oldest = 5000 - ReplayWindow::kWindow + 1;
  EXPECT_FALSE(w.would_accept(oldest - 1, kLimit));
  EXPECT_TRUE(w.accept(oldest, kLimit));
  EXPECT_FALSE(w.accept(oldest, kLimit));
}

TEST(ReplayWindow, JumpsForwardClearStaleBits) {
  ReplayWindow w;
  for (std::uint64_t c = 0; c < 3000; ++c) ASSERT_TRUE(w.accept(c, kLimit));
  // A jump of exactly the ring size lands on words holding old bits.
  const std::uint64_t far = 2999 + ReplayWindow::kBits;
  ASSERT_TRUE(w.accept(far, kLimit));
  // After the jump, every counter in the window below far reads as unseen, even though counters
  // under 3000 had set bits in the same ring words.
  for (std::uint64_t c = far - ReplayWindow::kWindow + 1; c < far; ++c) ASSERT_TRUE(w.would_accept(c, kLimit)) << c;
  // A huge jump, then a small one within the same word.
  ASSERT_TRUE(w.accept(900'000, kLimit));
  // 899'999 is below the new greatest but inside the window, so it is still accepted.
  EXPECT_TRUE(w.accept(899'999, kLimit));
  EXPECT_TRUE(w.accept(900'001, kLimit));
}

TEST(ReplayWindow, RejectsCountersAtOrBeyondTheLimit) {
  ReplayWindow w;
  EXPECT_FALSE(w.accept(kLimit, kLimit));
  EXPECT_FALSE(w.accept(~std::uint64_t{0}, kLimit));
  EXPECT_TRUE(w.accept(kLimit - 1, kLimit));
}

TEST(ReplayWindow, WouldAcceptDoesNotRecord) {
  ReplayWindow w;
  EXPECT_TRUE(w.would_accept(7, kLimit));
  EXPECT_TRUE(w.would_accept(7, kLimit));
  EXPECT_TRUE(w.accept(7, kLimit));
  EXPECT_FALSE(w.would_accept(7, kLimit));
}

}  // namespace
