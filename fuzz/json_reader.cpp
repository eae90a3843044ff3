// The pull JSON reader on any bytes, walked value by value. The same text
// is read twice, once from a buffer and once from a source that hands it
// over in small chunks: where the chunks end must change nothing, neither
// the values read nor the fault and its position.
#include <string>

#include <fmt/format.h>

#include "api/json_reader.hpp"
#include "fuzz_support.hpp"

using tarnlink::Result;
using tarnlink::api::JsonReader;

namespace {

class ChunkSource final : public tarnlink::api::ByteSource {
 public:
  ChunkSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<bool> read_more(tarnlink::crypto::SecretString& out) override {
    if (text_.empty()) return false;
    size_t n = std::min(text_.size(), chunk_);
    out.assign(text_.data(), n);
    text_.remove_prefix(n);
    chunk_ = chunk_ % 7 + 1;  // vary the chunk size as it goes
    return true;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

// Reads one value of whatever kind comes, writing what it saw to `log`.
// `style` picks how numbers are read and which members are skipped.
Result<void> walk(JsonReader& r, uint8_t style, std::string& log) {
  auto kind = TL_TRY(r.peek_kind());
  switch (kind) {
    case JsonReader::Kind::Null:
      if (!TL_TRY(r.take_null())) return tarnlink::fail("take_null after peek_kind Null");
      log += "n";
      return {};
    case JsonReader::Kind::Bool:
      log += TL_TRY(r.read_bool()) ? "t" : "f";
      return {};
    case JsonReader::Kind::Number:
      if (style & 1) log += fmt::format("u{}", TL_TRY(r.read_u64()));
      else log += fmt::format("d{}", TL_TRY(r.read_f64()));
      return {};
    case JsonReader::Kind::String:
      log += "s" + TL_TRY(r.read_string());
      return {};
    case JsonReader::Kind::Array:
      TL_TRY(r.begin_array("a sequence"));
      log += "[";
      while (TL_TRY(r.next_element())) TL_TRY(walk(r, style, log));
      log += "]";
      return {};
    case JsonReader::Kind::Object:
      TL_TRY(r.begin_object("a map"));
      log += "{";
      while (auto key = TL_TRY(r.next_key())) {
        log += "k" + *key;
        if ((style & 2) && key->size() % 2) TL_TRY(r.skip_value());
        else TL_TRY(walk(r, style, log));
      }
      log += "}";
      return {};
  }
  return {};
}

std::string read_all(JsonReader& r, uint8_t style) {
  std::string log;
  auto done = [&]() -> Result<void> {
    TL_TRY(walk(r, style, log));
    return r.finish();
  }();
  if (!done) {
    FUZZ_CHECK(!r.source_failed(), "the source never fails here");
    log += fmt::format(" error: {:#}", done.error());
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  const uint8_t style = parts.byte();
  const std::string_view text = tarnlink::fuzz::as_text(parts.rest());

  JsonReader whole(text);
  const std::string from_buffer = read_all(whole, style);
  ChunkSource source(text, style % 5 + 1);
  JsonReader chunked(source);
  const std::string from_chunks = read_all(chunked, style);
  if (from_buffer != from_chunks) {
    std::fprintf(stderr, "buffer: %s\nchunks: %s\n", from_buffer.c_str(), from_chunks.c_str());
    FUZZ_CHECK(false, "reading in chunks gives what reading the buffer gives");
  }
  return 0;
}
