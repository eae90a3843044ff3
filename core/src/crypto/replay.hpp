// Sliding-window replay protection for packet counters, in the style of
// RFC 6479: a ring of 64-bit words, one more than the window needs, so a
// forward jump clears whole words instead of shifting bits.
//
// `ReplayWindow<W>` accepts each counter once, and only counters less than
// W behind the highest accepted one. Counters far ahead are always new.
// Limits on the counter's range (WireGuard's reject-after-messages,
// OpenVPN's packet-id space) are the caller's to check.
//
// A refused counter is `false` from `accept`; nothing here fails otherwise.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarnlink::crypto {

template <std::uint64_t Window>
class ReplayWindow {
  static_assert(Window >= 1);

 public:
  // Counters accepted: those c with highest - c < kWindow.
  static constexpr std::uint64_t kWindow = Window;
  static constexpr std::size_t kWords = std::bit_ceil(static_cast<std::size_t>((Window - 1 + 63) / 64 + 1));
  static constexpr std::uint64_t kBits = kWords * 64;

  // True when `counter` is neither too old nor already seen, without
  // recording it (checked before the costly authentication).
  bool would_accept(std::uint64_t counter) const {
    if (!any_ || counter > highest_) return true;
    if (highest_ - counter >= kWindow) return false;
    return (words_[word(counter)] & bit(counter)) == 0;
  }

  // Records `counter` once its packet has authenticated; false when it is
  // too old or a replay.
  bool accept(std::uint64_t counter) {
    if (!would_accept(counter)) return false;
    if (!any_ || counter > highest_) {
      const std::uint64_t from = highest_ >> 6;
      std::uint64_t jump = any_ ? (counter >> 6) - from : kWords;
      if (jump > kWords) jump = kWords;
      for (std::uint64_t i = 1; i <= jump; ++i) words_[(from + i) % kWords] = 0;
      highest_ = counter;
      any_ = true;
    }
    words_[word(counter)] |= bit(counter);
    return true;
  }

  // The highest accepted counter (0 before the first).
  std::uint64_t highest() const { return highest_; }
  // True when `counter` is refused for being too old (not as a repeat).
  bool too_old(std::uint64_t counter) const { return any_ && counter <= highest_ && highest_ - counter >= kWindow; }

 private:
  static std::size_t word(std::uint64_t counter) { return static_cast<std::size_t>((counter >> 6) % kWords); }
  static std::uint64_t bit(std::uint64_t counter) { return std::uint64_t{1} << (counter & 63); }

  std::array<std::uint64_t, kWords> words_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace tarnlink::crypto
