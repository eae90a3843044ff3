// Bounds-checked reading and writing of bytes, for every parser and encoder
// of wire formats and binary layouts in the program.
//
// `ByteReader` walks a borrowed span: each read either takes its bytes and
// moves on, or fails and leaves the reader as it was; nothing reads past the
// end. `ByteWriter` fills a caller's buffer: a write that does not fit fails,
// writes nothing, and makes the writer fail from then on (`ok()`), so a run
// of writes can be checked once at its end. Neither allocates.
//
// Every read and write reports failure as `false`; there is no error value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace tarnlink {

using Bytes = std::span<const std::uint8_t>;
using MutBytes = std::span<std::uint8_t>;

class ByteReader {
 public:
  constexpr ByteReader() = default;
  constexpr explicit ByteReader(Bytes data) : data_(data) {}

  constexpr std::size_t remaining() const { return data_.size(); }
  constexpr bool empty() const { return data_.empty(); }
  // The bytes not read yet.
  constexpr Bytes rest() const { return data_; }

  bool u8(std::uint8_t& out) { return read_int<std::uint8_t, true>(out); }
  bool u16be(std::uint16_t& out) { return read_int<std::uint16_t, true>(out); }
  bool u32be(std::uint32_t& out) { return read_int<std::uint32_t, true>(out); }
  bool u64be(std::uint64_t& out) { return read_int<std::uint64_t, true>(out); }
  bool u16le(std::uint16_t& out) { return read_int<std::uint16_t, false>(out); }
  bool u32le(std::uint32_t& out) { return read_int<std::uint32_t, false>(out); }
  bool u64le(std::uint64_t& out) { return read_int<std::uint64_t, false>(out); }
  // A 24-bit big-endian integer.
  bool u24be(std::uint32_t& out) {
    if (data_.size() < 3) return false;
    out = (std::uint32_t{data_[0]} << 16) | (std::uint32_t{data_[1]} << 8) | data_[2];
    data_ = data_.subspan(3);
    return true;
  }

  // Borrows the next `n` bytes.
  bool bytes(std::size_t n, Bytes& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  // A sub-reader over the next `n` bytes.
  bool sub(std::size_t n, ByteReader& out) {
    Bytes b;
    if (!bytes(n, b)) return false;
    out = ByteReader(b);
    return true;
  }
  // Copies exactly `out.size()` bytes into `out`.
  bool copy(MutBytes out) {
    if (data_.size() < out.size()) return false;
    if (!out.empty()) std::memcpy(out.data(), data_.data(), out.size());
    data_ = data_.subspan(out.size());
    return true;
  }
  template <std::size_t N>
  bool array(std::array<std::uint8_t, N>& out) {
    return copy(MutBytes(out));
  }
  bool skip(std::size_t n) {
    if (data_.size() < n) return false;
    data_ = data_.subspan(n);
    return true;
  }

  // Length-prefixed fields: the length, then that many bytes as a
  // sub-reader. On failure (short prefix or short body) nothing is taken.
  bool prefixed_u8(ByteReader& out) { return prefixed<std::uint8_t>(out); }
  bool prefixed_u16be(ByteReader& out) { return prefixed<std::uint16_t>(out); }
  bool prefixed_u32be(ByteReader& out) { return prefixed<std::uint32_t>(out); }

  bool peek_u8(std::uint8_t& out) const {
    if (data_.empty()) return false;
    out = data_[0];
    return true;
  }

 private:
  template <typename T, bool BigEndian>
  bool read_int(T& out) {
    static_assert(std::is_unsigned_v<T>);
    if (data_.size() < sizeof(T)) return false;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      std::size_t idx = BigEndian ? i : sizeof(T) - 1 - i;
      v = static_cast<T>((v << 8) | data_[idx]);
    }
    out = v;
    data_ = data_.subspan(sizeof(T));
    return true;
  }
  template <typename T>
  bool prefixed(ByteReader& out) {
    ByteReader copy_of_this = *this;
    T len;
    if (!copy_of_this.read_int<T, true>(len)) return false;
    if (!copy_of_this.sub(len, out)) return false;
    *this = copy_of_this;
    return true;
  }

  Bytes data_{};
};

class ByteWriter {
 public:
  explicit ByteWriter(MutBytes buffer) : buf_(buffer) {}

  // False once any write did not fit.
  bool ok() const { return ok_; }
  // Bytes written so far.
  std::size_t size() const { return len_; }
  std::size_t remaining() const { return ok_ ? buf_.size() - len_ : 0; }
  MutBytes written() const { return buf_.first(len_); }

  bool u8(std::uint8_t v) { return write_int<std::uint8_t, true>(v); }
  bool u16be(std::uint16_t v) { return write_int<std::uint16_t, true>(v); }
  bool u32be(std::uint32_t v) { return write_int<std::uint32_t, true>(v); }
  bool u64be(std::uint64_t v) { return write_int<std::uint64_t, true>(v); }
  bool u16le(std::uint16_t v) { return write_int<std::uint16_t, false>(v); }
  bool u32le(std::uint32_t v) { return write_int<std::uint32_t, false>(v); }
  bool u64le(std::uint64_t v) { return write_int<std::uint64_t, false>(v); }
  bool u24be(std::uint32_t v) {
    if (v > 0xFFFFFF) return fail();
    MutBytes out;
    if (!reserve(3, out)) return false;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
    return true;
  }
  bool bytes(Bytes data) {
    MutBytes out;
    if (!reserve(data.size(), out)) return false;
    if (!data.empty()) std::memmove(out.data(), data.data(), data.size());
    return true;
  }
  bool zeros(std::size_t n) {
    MutBytes out;
    if (!reserve(n, out)) return false;
    if (n) std::memset(out.data(), 0, n);
    return true;
  }
  // Takes the next `n` bytes of the buffer for the caller to fill.
  bool reserve(std::size_t n, MutBytes& out) {
    if (!ok_ || buf_.size() - len_ < n) return fail();
    out = buf_.subspan(len_, n);
    len_ += n;
    return true;
  }

  // A length prefix written now and filled in by `end_prefix` with the
  // number of bytes written in between.
  struct Prefix {
    std::size_t at = 0;
    std::size_t width = 0;
  };
  Prefix begin_prefix_u8() { return begin_prefix(1); }
  Prefix begin_prefix_u16be() { return begin_prefix(2); }
  bool end_prefix(Prefix p) {
    if (!ok_ || p.width == 0) return fail();
    std::size_t body = len_ - p.at - p.width;
    if (p.width == 1 && body > 0xFF) return fail();
    if (p.width == 2 && body > 0xFFFF) return fail();
    for (std::size_t i = 0; i < p.width; ++i) {
      buf_[p.at + i] = static_cast<std::uint8_t>(body >> (8 * (p.width - 1 - i)));
    }
    return true;
  }

 private:
  bool fail() {
    ok_ = false;
    return false;
  }
  Prefix begin_prefix(std::size_t width) {
    Prefix p{len_, width};
    if (!zeros(width)) return Prefix{};
    return p;
  }
  template <typename T, bool BigEndian>
  bool write_int(T v) {
    MutBytes out;
    if (!reserve(sizeof(T), out)) return false;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      std::size_t shift = BigEndian ? 8 * (sizeof(T) - 1 - i) : 8 * i;
      out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift);
    }
    return true;
  }

  MutBytes buf_;
  std::size_t len_ = 0;
  bool ok_ = true;
};

}  // namespace tarnlink
