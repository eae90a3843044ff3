// The socket readers' hold for the rest of a TCP train: which segments
// say more is coming, and, against a scripted socket, which receives wait
// and how often, counted rather than timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "device/packet_pump.hpp"

namespace tarnlink::device {
namespace {

// A socket reader waits for the rest of a TCP train only after a
// segment that says more is coming: one with payload, ACK set and none of
// PSH, FIN, SYN, RST or URG (ECN's bits aside), in an unfragmented IPv4
// packet.
TEST(TrainHold, MoreOfAStreamIsExpectedOnlyAfterAPlainDataSegment) {
  auto segment = [](std::uint8_t flags, std::size_t payload) {
    std::vector<std::uint8_t> p(40 + payload, 0);
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[6] = 0x40;  // DF
    p[9] = 6;
    p[32] = 5 << 4;
    p[33] = flags;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool expected;
  };
  auto with = [](std::vector<std::uint8_t> p, std::size_t at, std::uint8_t value) {
    p[at] = value;
    return p;
  };
  const Case cases[] = {
      {"ACK with payload", segment(0x10, 1360), true},
      {"ACK with ECE and CWR", segment(0xD0, 100), true},
      {"PSH", segment(0x18, 1360), false},
      {"FIN", segment(0x11, 1360), false},
      {"SYN", segment(0x12, 0), false},
      {"RST", segment(0x14, 10), false},
      {"URG", segment(0x30, 10), false},
      {"no payload", segment(0x10, 0), false},
      {"UDP", with(segment(0x10, 100), 9, 17), false},
      {"IPv6 version", with(segment(0x10, 100), 0, 0x65), false},
      {"more fragments", with(segment(0x10, 100), 6, 0x20), false},
      {"a later fragment", with(segment(0x10, 100), 7, 0x01), false},
      {"TCP header past the end", with(segment(0x10, 10), 32, 15 << 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(more_of_stream_expected(c.packet), c.expected) << c.name;
}

// Answers the trying receives and the delayed ones from their scripts, in
// order (0 once a script is used up), never more than the room offered.
struct ScriptedSocket {
  std::vector<std::size_t> tries, after_waits;
  std::size_t next_try = 0, next_wait = 0;
  int waits = 0;
  int receives = 0;
  std::optional<Error> fails_at_try;  // the first try fails with it

  Result<std::size_t> operator()(std::span<platform::RecvSlot> rest, std::chrono::microseconds delay) {
    ++receives;
    if (delay.count() > 0) {
      ++waits;
      EXPECT_EQ(delay, TrainHold::kWait);
      return std::min(rest.size(), next(after_waits, next_wait));
    }
    if (fails_at_try) return fail(std::move(*std::exchange(fails_at_try, std::nullopt)));
    return std::min(rest.size(), next(tries, next_try));
  }
  static std::size_t next(const std::vector<std::size_t>& script, std::size_t& i) {
    return i < script.size() ? script[i++] : 0;
  }
};

struct Gathered {
  bool went_on = false;
  std::size_t taken = 0;
};

// One batch of up to `room` datagrams whose first receive took `first`.
Gathered gather(TrainHold& hold, ScriptedSocket& socket, std::size_t first, bool more_expected = true,
                std::size_t room = 64) {
  std::array<platform::RecvSlot, 64> slots{};
  Gathered g;
  g.went_on = hold.gather(
      std::span(slots).first(room), first,
      [&](std::span<platform::RecvSlot> got) {
        g.taken += got.size();
        return true;
      },
      socket, [&] { return more_expected; });
  return g;
}

TEST(TrainHold, WaitsOnlyWhileDatagramsComeCloseTogetherAndAtMostFourTimesABatch) {
  struct Case {
    const char* name;
    std::size_t first;
    std::vector<std::size_t> tries, after_waits;
    bool more_expected;
    std::size_t room;
    int waits;
    std::size_t taken;
  };
  const Case cases[] = {
      // A datagram alone is written at once, whatever it holds.
      {"lone datagram", 1, {}, {}, true, 64, 0, 1},
      // The train goes on after every wait: four waits, no fifth.
      {"long train", 2, {}, {1, 1, 1, 1, 1, 1}, true, 64, 4, 6},
      {"try found more", 1, {1}, {3}, true, 64, 2, 5},
      {"segment ends its stream", 3, {}, {1}, false, 64, 0, 3},
      {"batch full", 8, {}, {1}, true, 8, 0, 8},
      {"filled by the waits", 2, {}, {2, 2, 2}, true, 8, 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrainHold hold;
    ScriptedSocket socket{.tries = c.tries, .after_waits = c.after_waits};
    const Gathered g = gather(hold, socket, c.first, c.more_expected, c.room);
    EXPECT_TRUE(g.went_on);
    EXPECT_EQ(socket.waits, c.waits);
    EXPECT_EQ(g.taken, c.taken);
  }
}

// A wait that finds nothing ends the close succession: the next batches of
// one datagram each are not held, until a receive takes more than one.
TEST(TrainHold, AnEmptyWaitEndsTheHoldUntilDatagramsComeCloseAgain) {
  TrainHold hold;
  ScriptedSocket socket;
  gather(hold, socket, 2);
  EXPECT_EQ(socket.waits, 1);
  gather(hold, socket, 1);
  gather(hold, socket, 1);
  EXPECT_EQ(socket.waits, 1) << "a lone datagram was held after the train ended";
  gather(hold, socket, 2);
  EXPECT_EQ(socket.waits, 2);
}

// A session that fails stops the batch at once; a receive that fails ends
// it without a wait, its error left to the next waiting receive.
TEST(TrainHold, ATakeThatFailsOrAReceiveErrorEndsTheBatch) {
  TrainHold hold;
  ScriptedSocket socket{.tries = {1}};
  std::array<platform::RecvSlot, 64> slots{};
  EXPECT_FALSE(hold.gather(
      std::span(slots), 2, [](std::span<platform::RecvSlot>) { return false; }, socket, [] { return true; }));
  EXPECT_EQ(socket.receives, 0);

  ScriptedSocket failing{.after_waits = {1}, .fails_at_try = Error::msg("gone")};
  const Gathered g = gather(hold, failing, 2);
  EXPECT_TRUE(g.went_on);
  EXPECT_EQ(g.taken, 2u);
  EXPECT_EQ(failing.waits, 0);
}

}  // namespace
}  // namespace tarnlink::device
