// Handling of secret bytes: wiping them so the compiler cannot drop the
// stores, comparing them in constant time, and a buffer that wipes itself.
// Nothing here fails.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace tarnlink::crypto {

// Overwrites `size` bytes at `data` with zeros; never elided.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(MutBytes bytes) { secure_wipe(bytes.data(), bytes.size()); }
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }
template <std::size_t N>
void secure_wipe(std::array<std::uint8_t, N>& a) {
  secure_wipe(a.data(), N);
}

// True when `a` and `b` have the same length and the same bytes. The time
// taken depends on the length only, not on where the bytes differ.
bool equal_ct(Bytes a, Bytes b);

// A byte buffer that wipes its contents (the whole allocation) when it is
// released or shrunk by reassignment. Growing it copies through a fresh
// allocation and wipes the old one.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
    }
    return *this;
  }
  ~SecretBuffer() { wipe(); }

  // Resizes to `size` bytes; new bytes are zero. The old storage is wiped.
  void resize(std::size_t size) {
    if (size <= bytes_.capacity()) {
      bytes_.resize(size, 0);
      return;
    }
    std::vector<std::uint8_t> bigger(size, 0);
    std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
    wipe();
    bytes_.swap(bigger);
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  MutBytes span() { return bytes_; }
  Bytes span() const { return bytes_; }

 private:
  void wipe() {
    if (bytes_.capacity() != 0) secure_wipe(bytes_.data(), bytes_.capacity());
  }
  std::vector<std::uint8_t> bytes_;
};

// An allocator that wipes every block before handing it back, so that a
// growing string leaves no copy of its old contents behind.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// Bytes that hold a secret, as a vector: every block it lets go of, when it
// grows or is destroyed, is wiped first. Bytes it drops from its end stay
// in its block until then.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Text that holds a secret (key text, passphrases, a profile with its key
// decrypted). Its storage is wiped whenever it is released: on
// destruction, on assignment and when it grows.
//
// Its text never lives in the short-string buffer inside the object: a
// string that grows out of that buffer leaves part of the old text there
// (libstdc++ overwrites only its first 8 bytes), out of reach of any wipe.
// So every SecretString, the one left behind by a move included, holds a
// block of its own from the start. (Operations of the base class that
// make a new string, such as `+` or `substr`, give a plain wiping string
// that may use the buffer: build a secret in place instead.)
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
  using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

 public:
  SecretString() : SecretString(std::string_view()) {}
  SecretString(std::string_view s) {
    reserve(std::max(capacity() + 1, s.size()));
    append(s.data(), s.size());
  }
  SecretString(const char* s) : SecretString(std::string_view(s)) {}
  SecretString(const SecretString& o) : SecretString(o.view()) {}
  // Allocates: the string moved from keeps an empty block of its own.
  SecretString(SecretString&& o) : SecretString() { swap(o); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe_all();
      assign(o.data(), o.size());
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe_all();
      swap(o);
    }
    return *this;
  }
  ~SecretString() { wipe_all(); }

  std::string_view view() const { return {data(), size()}; }

 private:
  void wipe_all() {
    secure_wipe(data(), capacity());
    clear();
  }
};

}  // namespace tarnlink::crypto
