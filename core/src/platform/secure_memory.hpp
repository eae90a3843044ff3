// Wiping memory that held secrets (keys), in a way the compiler may not
// drop as a dead store.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnlink::platform {

void secure_wipe(void* data, size_t size);

inline void secure_wipe(std::span<uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

// A byte buffer that wipes its contents (the whole allocation) when it is
// released or shrunk by reassignment. Growing it copies through a fresh
// allocation and wipes the old one.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size) : bytes_(size, 0) {}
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
  void resize(size_t size) {
    if (size <= bytes_.capacity()) {
      bytes_.resize(size, 0);
      return;
    }
    std::vector<uint8_t> bigger(size, 0);
    std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
    wipe();
    bytes_.swap(bigger);
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  void wipe() {
    if (bytes_.capacity() != 0) secure_wipe(bytes_.data(), bytes_.capacity());
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace tarnlink::platform
