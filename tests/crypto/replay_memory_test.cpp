#include <gtest/gtest.h>

#include <new>
#include <string_view>

#include "crypto/memory.hpp"
#include "crypto/random.hpp"
#include "crypto/replay.hpp"

using namespace tarnlink::crypto;

namespace {

using WgWindow = ReplayWindow<1984>;

TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrder) {
  WgWindow w;
  for (std::uint64_t c : {0u, 2u, 1u, 5u, 3u, 4u, 100u, 64u, 63u, 65u}) {
    EXPECT_TRUE(w.accept(c)) << c;
    EXPECT_FALSE(w.accept(c)) << c;
  }
  EXPECT_EQ(w.highest(), 100u);
}

TEST(ReplayWindow, EdgeOfTheWindowForBothSizesInUse) {
  WgWindow wg;
  ASSERT_TRUE(wg.accept(5000));
  EXPECT_TRUE(wg.too_old(5000 - 1984));
  EXPECT_FALSE(wg.would_accept(5000 - 1984));
  EXPECT_TRUE(wg.accept(5000 - 1983));
  EXPECT_FALSE(wg.accept(5000 - 1983));
  EXPECT_FALSE(wg.too_old(5000 - 1983));

  // A window of 97 (ids up to 96 behind the highest), as a 4 x 32-bit
  // bitmap gives; a jump of more than four words clears everything.
  ReplayWindow<97> small;
  ASSERT_TRUE(small.accept(5));
  ASSERT_TRUE(small.accept(200));
  EXPECT_FALSE(small.accept(103));
  for (std::uint64_t id = 104; id < 200; ++id) EXPECT_TRUE(small.accept(id)) << id;
  for (std::uint64_t id = 104; id <= 200; ++id) EXPECT_FALSE(small.accept(id)) << id;
}

TEST(ReplayWindow, JumpsForwardClearStaleBits) {
  WgWindow w;
  for (std::uint64_t c = 0; c < 3000; ++c) ASSERT_TRUE(w.accept(c));
  // A jump of exactly the ring size lands on words holding old bits.
  const std::uint64_t far = 2999 + WgWindow::kBits;
  ASSERT_TRUE(w.accept(far));
  for (std::uint64_t c = far - WgWindow::kWindow + 1; c < far; ++c) ASSERT_TRUE(w.would_accept(c)) << c;
  // A huge jump, then neighbours within the same word.
  ASSERT_TRUE(w.accept(900'000));
  EXPECT_TRUE(w.accept(899'999));
  EXPECT_TRUE(w.accept(900'001));
  EXPECT_TRUE(w.accept(~std::uint64_t{0}));
  EXPECT_FALSE(w.accept(~std::uint64_t{0}));
}

TEST(ReplayWindow, WouldAcceptDoesNotRecord) {
  WgWindow w;
  EXPECT_TRUE(w.would_accept(7));
  EXPECT_TRUE(w.would_accept(7));
  EXPECT_TRUE(w.accept(7));
  EXPECT_FALSE(w.would_accept(7));
}

TEST(SecretMemory, WipeCompareAndRandom) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(equal_ct(a, b));
  b = a;
  EXPECT_TRUE(equal_ct(a, b));
  EXPECT_FALSE(equal_ct(a, tarnlink::Bytes(b).first(31)));
  EXPECT_TRUE(equal_ct({}, {}));
  secure_wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));

  SecretBuffer s(4);
  s.span()[0] = 9;
  s.resize(100);  // grows through a fresh allocation
  EXPECT_EQ(s.size(), 100u);
  EXPECT_EQ(s.data()[0], 9);
}

// However a secret string is made, its text never stands in the buffer
// inside the object: a short text there, grown out of it, would leave its
// bytes 8 to 14 behind (libstdc++ reuses only the first 8) where no wipe
// reaches, in whatever memory held the object. The object's own bytes
// are searched once it is gone.
TEST(SecretMemory, ASecretStringLeavesNoTextInsideTheObject) {
  static constexpr std::string_view kShort = "0123456789abcd";  // 14 bytes: fits the short buffer
  constexpr std::string_view kLeft = kShort.substr(8);
  struct Case {
    const char* name;
    void (*make)(void* at);  // a SecretString at `at` holding kShort
  };
  const Case cases[] = {
      {"made empty, then written",
       [](void* at) { new (at) SecretString(); static_cast<SecretString*>(at)->append(kShort); }},
      {"from a view", [](void* at) { new (at) SecretString(kShort); }},
      {"from a C string", [](void* at) { new (at) SecretString(kShort.data()); }},
      {"a copy",
       [](void* at) {
         const SecretString from(kShort);
         new (at) SecretString(from);
       }},
      {"assigned a copy",
       [](void* at) {
         const SecretString from(kShort);
         *new (at) SecretString() = from;
       }},
      {"moved from, then written",
       [](void* at) {
         auto* s = new (at) SecretString("x");
         SecretString taken(std::move(*s));
         s->append(kShort);
       }},
      {"moved from by assignment, then written",
       [](void* at) {
         auto* s = new (at) SecretString("x");
         SecretString taken;
         taken = std::move(*s);
         s->append(kShort);
       }},
  };
  for (const auto& c : cases) {
    alignas(SecretString) unsigned char storage[sizeof(SecretString)] = {};
    c.make(storage);
    auto* s = std::launder(reinterpret_cast<SecretString*>(storage));
    EXPECT_EQ(s->view(), kShort) << c.name;
    s->append(40, '-');  // grows out of any short buffer
    s->~SecretString();
    const std::string_view object(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(object.find(kLeft), std::string_view::npos) << c.name;
  }
}

}  // namespace
