// Sliding-window replay protection for transport data counters, in the
// style of RFC 6479: a ring of 64-bit words of which one word is kept as
// headroom, so 2048 bits give a window of 1984 counters behind the highest.
#pragma once

#include <array>
#include <cstdint>

namespace tarnlink::wg {

class ReplayWindow {
 public:
  static constexpr unsigned kBits = 2048;
  static constexpr unsigned kWords = kBits / 64;
  static constexpr std::uint64_t kWindow = kBits - 64;

  // True when `counter` is neither too old nor already seen, without
  // recording it (checked before the costly decryption).
  bool would_accept(std::uint64_t counter, std::uint64_t limit) const {
    if (counter >= limit) return false;
    if (counter > greatest_ || !any_) return true;
    if (greatest_ - counter >= kWindow) return false;
    return (words_[(counter >> 6) % kWords] & bit(counter)) == 0;
  }

  // Records `counter` after the packet authenticated; false on a replay.
  bool accept(std::uint64_t counter, std::uint64_t limit) {
    if (!would_accept(counter, limit)) return false;
    if (counter > greatest_ || !any_) {
      const std::uint64_t cur = any_ ? (greatest_ >> 6) : 0;
      std::uint64_t diff = (counter >> 6) - cur;
      if (!any_) diff = kWords;
      if (diff > kWords) diff = kWords;
      for (std::uint64_t i = 1; i <= diff; ++i) words_[(cur + i) % kWords] = 0;
      greatest_ = counter;
      any_ = true;
    }
    words_[(counter >> 6) % kWords] |= bit(counter);
    return true;
  }

  std::uint64_t greatest() const { return greatest_; }

 private:
  static std::uint64_t bit(std::uint64_t counter) { return std::uint64_t{1} << (counter & 63); }

  std::array<std::uint64_t, kWords> words_{};
  std::uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace tarnlink::wg
