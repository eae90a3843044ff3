// Pieces shared by the fuzz targets: a check that stops the run with a
// message, and a way to cut one fuzz input into several parts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/bytes.hpp"

// A property that must hold for every input; a failure aborts, which
// libFuzzer reports as a crash and saves the input.
#define FUZZ_CHECK(cond, what)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d): %s\n", #cond, __FILE__, \
                   __LINE__, what);                                                \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

namespace tarnlink::fuzz {

inline std::string_view as_text(tarnlink::Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads parts of an input one after another: a one-byte selector, or a
// piece prefixed with its 16-bit little-endian length (a short input gives
// what is left).
class Parts {
 public:
  explicit Parts(const uint8_t* data, size_t size) : r_(tarnlink::Bytes(data, size)) {}
  bool empty() const { return r_.empty(); }
  uint8_t byte() {
    uint8_t b = 0;
    (void)r_.u8(b);
    return b;
  }
  tarnlink::Bytes piece() {
    uint16_t len = 0;
    if (!r_.u16le(len) || len > r_.remaining()) len = static_cast<uint16_t>(r_.remaining() > 0xffff ? 0xffff : r_.remaining());
    tarnlink::Bytes out;
    (void)r_.bytes(len, out);
    return out;
  }
  tarnlink::Bytes rest() {
    tarnlink::Bytes out = r_.rest();
    (void)r_.skip(out.size());
    return out;
  }

 private:
  tarnlink::ByteReader r_;
};

}  // namespace tarnlink::fuzz
