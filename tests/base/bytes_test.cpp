/*
 * Checks ByteReader and ByteWriter. The reader pulls integers in big- and little-endian order,
 * length-prefixed bodies, borrowed slices, array copies and skips, and a read that does not fit
 * fails without consuming anything or writing its output. The writer checks byte order, a failure
 * that sticks once the buffer overflows, and length prefixes that are reserved first and filled in
 * at the end.
 */
#include "base/bytes.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace tarnlink {
namespace {

TEST(ByteReader, ReadsIntegersInBothByteOrders) {
  // Fifteen bytes: the reads below take 1 + 2 + 3 + 4 + 2 = 12 of them, leaving 0x0d 0x0e 0x0f for
  // the checks at the end.
  const std::array<std::uint8_t, 15> data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                          0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  ByteReader r(data);
  std::uint8_t a;
  std::uint16_t b;
  std::uint32_t c;
  std::uint32_t d;
  std::uint16_t e;
  std::uint32_t f;
  ASSERT_TRUE(r.u8(a));
  ASSERT_TRUE(r.u16be(b));
  ASSERT_TRUE(r.u24be(c));
  ASSERT_TRUE(r.u32le(d));
  ASSERT_TRUE(r.u16le(e));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  // The little-endian read takes 07 08 09 0a and puts the last byte highest, giving 0x0a090807.
  EXPECT_EQ(d, 0x0a090807u);
  EXPECT_EQ(e, 0x0c0b);
  EXPECT_EQ(r.remaining(), 3u);
  // A read that does not fit fails and takes nothing.
  EXPECT_FALSE(r.u32be(f));
  EXPECT_EQ(r.remaining(), 3u);
  std::uint64_t g;
  EXPECT_FALSE(r.u64be(g));
  // The two-byte view holds 0x0d 0x0e, one short of a 24-bit read, so the read fails; c still
  // holds 0x040506, since a failed read leaves its output alone.
  ByteReader two(r.rest().first(2));
  EXPECT_FALSE(two.u24be(c));
  EXPECT_EQ(two.remaining(), 2u);
  EXPECT_EQ(c, 0x040506u);
  ASSERT_TRUE(r.u24be(c));
  EXPECT_EQ(c, 0x0d0e0fu);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));
}

TEST(ByteReader, LengthPrefixedFieldsTakeAllOrNothing) {
  struct Case {
    std::vector<std::uint8_t> data;
    bool ok;
    std::size_t body;
    std::size_t left_after;
  };
  // In the first case the prefix 0x0002 takes aa bb and leaves cc, so one byte remains. In each
  // failing case the reader is left as it was: a length of 3 with only two body bytes keeps all 4
  // bytes.
  const Case cases[] = {
      {{0x00, 0x02, 0xaa, 0xbb, 0xcc}, true, 2, 1},
      {{0x00, 0x00}, true, 0, 0},
      {{0x00, 0x03, 0xaa, 0xbb}, false, 0, 4},  // body shorter than its length
      {{0x00}, false, 0, 1},                    // prefix cut short
      {{}, false, 0, 0},
  };
  for (const auto& c : cases) {
    ByteReader r(c.data);
    ByteReader body;
    EXPECT_EQ(r.prefixed_u16be(body), c.ok);
    if (c.ok) {
      EXPECT_EQ(body.remaining(), c.body);
    }
    EXPECT_EQ(r.remaining(), c.left_after);
  }
}

TEST(ByteReader, BorrowsCopiesAndSkips) {
  const std::array<std::uint8_t, 6> data{1, 2, 3, 4, 5, 6};
  ByteReader r(data);
  Bytes head;
  ASSERT_TRUE(r.bytes(2, head));
  // bytes() borrows rather than copies: the result points at the start of the source array.
  EXPECT_EQ(head.data(), data.data());
  std::array<std::uint8_t, 2> two{};
  ASSERT_TRUE(r.array(two));
  EXPECT_EQ(two, (std::array<std::uint8_t, 2>{3, 4}));
  // Only 2 bytes are left, so skip(3) fails and takes nothing; skip(1) then steps over 5 and
  // leaves 6.
  EXPECT_FALSE(r.skip(3));
  ASSERT_TRUE(r.skip(1));
  std::uint8_t last;
  // peek_u8 reads without advancing, so one byte still remains afterwards.
  ASSERT_TRUE(r.peek_u8(last));
  EXPECT_EQ(last, 6);
  EXPECT_EQ(r.remaining(), 1u);
  std::array<std::uint8_t, 2> too_many{};
  EXPECT_FALSE(r.array(too_many));
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(ByteWriter, WritesAndFailsStickilyWithoutOverrunning) {
  std::array<std::uint8_t, 8> storage{};
  storage.fill(0xee);
  // The writer sees only the first 7 of 8 bytes; the 0xee in the eighth shows nothing is written
  // past that limit.
  ByteWriter w(MutBytes(storage).first(7));
  EXPECT_TRUE(w.u8(0x01));
  EXPECT_TRUE(w.u16be(0x0203));
  EXPECT_TRUE(w.u32le(0x07060504));
  // 1 + 2 + 4 bytes fill the seven-byte window exactly, so the next u8 has no room.
  EXPECT_EQ(w.size(), 7u);
  EXPECT_FALSE(w.u8(0x08));  // the buffer is full
  EXPECT_FALSE(w.ok());
  // Even a zero-length write fails once the writer has failed.
  EXPECT_FALSE(w.bytes({}));  // failed writers stay failed
  EXPECT_EQ(storage[7], 0xee);
  EXPECT_EQ(std::vector<std::uint8_t>(storage.begin(), storage.begin() + 7),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(ByteWriter, FillsLengthPrefixes) {
  std::array<std::uint8_t, 16> storage{};
  ByteWriter w(storage);
  // begin_prefix reserves the prefix bytes and end_prefix writes the count of bytes added since:
  // 0x0003 ahead of 9 8 7, then the one-byte 3 ahead of 1 2 3.
  auto p = w.begin_prefix_u16be();
  const std::array<std::uint8_t, 3> body{9, 8, 7};
  w.bytes(body);
  ASSERT_TRUE(w.end_prefix(p));
  auto q = w.begin_prefix_u8();
  w.u24be(0x010203);
  ASSERT_TRUE(w.end_prefix(q));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(w.written().begin(), w.written().end()),
            (std::vector<std::uint8_t>{0, 3, 9, 8, 7, 3, 1, 2, 3}));

  std::array<std::uint8_t, 1> tiny{};
  ByteWriter t(tiny);
  // A one-byte buffer cannot hold a two-byte prefix, so end_prefix reports failure and the writer
  // is failed.
  auto bad = t.begin_prefix_u16be();
  EXPECT_FALSE(t.end_prefix(bad));
  EXPECT_FALSE(t.ok());
}

}  // namespace
}  // namespace tarnlink
