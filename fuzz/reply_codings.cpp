// The HTTPS agent's reading of a reply's Content-Encoding or
// Transfer-Encoding value, whatever a server sends (the first byte picks
// the header, the rest is its value).
//
// Beyond not crashing: a refusal is one line of printable ASCII of bounded
// length, whatever bytes the server sent; an accepted coding ahead changes
// nothing; the first coding refused is the one named, and one refused
// after codings that are all taken is named.
#include <string>

#include "api/http.hpp"
#include "fuzz_support.hpp"

using tarnlink::api::refused_reply_coding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool transfer = (data[0] & 1) != 0;
  const std::string value = std::string(tarnlink::fuzz::as_text(tarnlink::Bytes(data + 1, size - 1)));
  const auto refused = refused_reply_coding(value, transfer);
  if (refused) {
    FUZZ_CHECK(refused->size() <= 120, "a refusal longer than its bound");
    for (unsigned char c : *refused) FUZZ_CHECK(c >= 0x20 && c < 0x7f, "a refusal with a byte not printable");
  }
  FUZZ_CHECK(refused_reply_coding("gzip, " + value, transfer) == refused, "an accepted coding ahead changed it");
  const auto then_br = refused_reply_coding(value + ",br", transfer);
  if (refused) {
    FUZZ_CHECK(then_br == refused, "a later coding named instead of the first refused");
  } else {
    FUZZ_CHECK(then_br && then_br->find("\"br\"") != std::string::npos, "br after taken codings not refused");
  }
  return 0;
}
