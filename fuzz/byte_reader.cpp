// The byte reader and writer against a plain model: the input is a program
// of operations (the first piece) and the data they read (the rest). Every
// read must either take exactly its bytes and give their value, or fail
// and leave the reader as it was; every write must fit its buffer or fail
// and stop the writer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/bytes.hpp"
#include "fuzz_support.hpp"

using tarnlink::ByteReader;
using tarnlink::ByteWriter;
using tarnlink::Bytes;
using tarnlink::MutBytes;

namespace {

// Builds the unsigned value of `width` bytes starting at `off`, most significant first when
// `big_endian`: bytes 01 02 give 0x0102 big-endian and 0x0201 little-endian. Callers must make
// sure the bytes are inside `d`.
uint64_t model_int(Bytes d, size_t off, size_t width, bool big_endian) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | d[off + (big_endian ? i : width - 1 - i)];
  return v;
}

void run_reader(Bytes program, Bytes data) {
  ByteReader r(data);
  size_t off = 0;  // where the model says the reader is
  // Each step takes two program bytes: an operation chosen modulo 13 and a count n from 0 to 255;
  // an odd last byte is ignored.
  for (size_t pc = 0; pc + 1 < program.size(); pc += 2) {
    const uint8_t op = program[pc] % 13;
    const size_t n = program[pc + 1];
    const size_t left = data.size() - off;
    FUZZ_CHECK(r.remaining() == left, "remaining() agrees with the model");
    bool ok = false;
    size_t took = 0;
    // `took` is set even when the read fails, so the check after the switch can compare the width
    // with what was left.
    auto check_int = [&](auto value, size_t width, bool be) {
      if (ok) FUZZ_CHECK(uint64_t(value) == model_int(data, off, width, be), "integer value");
      took = width;
    };
    switch (op) {
      case 0: { uint8_t v; ok = r.u8(v); check_int(v, 1, true); break; }
      case 1: { uint16_t v; ok = r.u16be(v); check_int(v, 2, true); break; }
      case 2: { uint32_t v; ok = r.u24be(v); check_int(v, 3, true); break; }
      case 3: { uint32_t v; ok = r.u32be(v); check_int(v, 4, true); break; }
      case 4: { uint64_t v; ok = r.u64be(v); check_int(v, 8, true); break; }
      case 5: { uint16_t v; ok = r.u16le(v); check_int(v, 2, false); break; }
      case 6: { uint32_t v; ok = r.u32le(v); check_int(v, 4, false); break; }
      case 7: { uint64_t v; ok = r.u64le(v); check_int(v, 8, false); break; }
      case 8: {
        Bytes b;
        ok = r.bytes(n, b);
        took = n;
        if (ok) FUZZ_CHECK(b.data() == data.data() + off && b.size() == n, "bytes() borrows in place");
        break;
      }
      case 9: {
        // The buffer is prefilled with 0xEE so that a failed copy that still wrote something shows
        // up.
        std::vector<uint8_t> out(n, 0xEE);
        ok = r.copy(out);
        took = n;
        if (ok) FUZZ_CHECK(n == 0 || std::memcmp(out.data(), data.data() + off, n) == 0, "copy() copies");
        else FUZZ_CHECK(std::all_of(out.begin(), out.end(), [](uint8_t c) { return c == 0xEE; }), "failed copy writes nothing");
        break;
      }
      case 10: { ok = r.skip(n); took = n; break; }
      case 11:
      case 12: {
        ByteReader sub;
        const size_t width = op == 11 ? 1 : 2;
        ok = op == 11 ? r.prefixed_u8(sub) : r.prefixed_u16be(sub);
        // The prefix must fit first; only then is its big-endian length read and checked against
        // the rest. With 3 bytes left and a one-byte prefix of 2: 3 - 1 >= 2, so it fits and takes
        // 3 bytes.
        const bool fits = left >= width && left - width >= model_int(data, off, width, true);
        FUZZ_CHECK(ok == fits, "a prefixed field reads exactly when prefix and body fit");
        if (ok) {
          const size_t body = model_int(data, off, width, true);
          FUZZ_CHECK(sub.remaining() == body && sub.rest().data() == data.data() + off + width, "prefixed body");
          took = width + body;
        }
        break;
      }
    }
    // Prefixed reads leave `took` at 0 when they fail, so they are checked by their own rule above
    // instead.
    if (op != 11 && op != 12) FUZZ_CHECK(ok == (took <= left), "a read succeeds exactly when its bytes are there");
    if (ok) off += took;
    // After a failure `off` is unchanged, so this proves the failed read consumed nothing.
    FUZZ_CHECK(r.remaining() == data.size() - off, "a failed read leaves the reader as it was");
  }
}

void run_writer(Bytes program, Bytes data) {
  // The first program byte sets the capacity, from 0 to 255. The operation loop starts after it.
  const size_t cap = program.empty() ? 0 : program[0];
  // Only the first `cap` bytes are handed to the writer. The bytes after them must still read 0xA5
  // at the end.
  std::vector<uint8_t> storage(cap + 16, 0xA5);  // 16 guard bytes past the buffer
  ByteWriter w(MutBytes(storage.data(), cap));
  size_t len = 0;
  bool good = true;
  std::vector<ByteWriter::Prefix> open;
  for (size_t pc = 1; pc + 1 < program.size(); pc += 2) {
    const uint8_t op = program[pc] % 8;
    const size_t n = program[pc + 1];
    size_t want = 0;
    bool ok = false;
    switch (op) {
      case 0: ok = w.u8(uint8_t(n)); want = 1; break;
      // Multiplying by 257 repeats n in both bytes, so n = 0x12 writes 0x1212.
      case 1: ok = w.u16be(uint16_t(n * 257)); want = 2; break;
      case 2: ok = w.u32le(uint32_t(n * 16843009u)); want = 4; break;
      case 3: ok = w.u64be(uint64_t(n) << 40); want = 8; break;
      case 4: ok = w.bytes(data.first(std::min(n, data.size()))); want = std::min(n, data.size()); break;
      case 5: ok = w.zeros(n); want = n; break;
      case 6: {
        // An odd n opens a 16-bit length slot and an even n opens an 8-bit one.
        auto p = n & 1 ? w.begin_prefix_u16be() : w.begin_prefix_u8();
        want = n & 1 ? 2 : 1;
        // A prefix with width 0 means the slot could not be reserved, and it is never closed.
        ok = p.width != 0;
        if (ok) open.push_back(p);
        break;
      }
      case 7: {
        // Closing with nothing open is skipped, and none of the state checks run for it.
        if (open.empty()) continue;
        auto p = open.back();
        open.pop_back();
        const bool was_good = good;
        ok = w.end_prefix(p);
        if (ok) {
          // The body is everything written since the slot: for a one-byte slot at 2 with len 7,
          // the body is 4.
          const size_t body = len - p.at - p.width;
          FUZZ_CHECK(was_good && model_int(Bytes(storage), p.at, p.width, true) == body, "prefix holds its body's length");
        } else {
          good = false;
        }
        FUZZ_CHECK(!w.ok() == !good, "ok() after end_prefix");
        continue;
      }
    }
    // Failure sticks: once `good` is false, every later write must fail too. `len` never exceeds
    // `cap`, so the subtraction cannot wrap.
    const bool fits = good && cap - len >= want;
    FUZZ_CHECK(ok == fits, "a write succeeds exactly when it fits and the writer is good");
    if (ok) len += want;
    else good = false;
    FUZZ_CHECK(w.ok() == good && w.size() == len, "writer state agrees with the model");
    FUZZ_CHECK(w.remaining() == (good ? cap - len : 0), "remaining()");
  }
  for (size_t i = cap; i < storage.size(); ++i) FUZZ_CHECK(storage[i] == 0xA5, "nothing written past the buffer");
}

}  // namespace

// The same program drives both the reader and the writer. The rest of the input is the data to
// read and the source for written bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  Bytes program = parts.piece();
  Bytes rest = parts.rest();
  run_reader(program, rest);
  run_writer(program, rest);
  return 0;
}
