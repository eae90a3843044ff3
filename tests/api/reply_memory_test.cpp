// What reading a provisioning reply leaves in freed memory: its device
// token is the private key's passphrase, and no block the reader lets go
// of (its buffer as it refills and grows, the text of a string being read,
// the record) may still hold it. support/alloc_counter.hpp searches every
// freed block.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/provision_reply.hpp"
#include "api/records.hpp"
#include "support/alloc_counter.hpp"

namespace tarnlink::api {
namespace {

using testing::kDeviceToken;

// Hands a text over in chunks of one size, as an HTTP body arrives.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string_view text, size_t chunk) : text_(text), chunk_(chunk) {}
  Result<bool> read_more(crypto::SecretString& out) override {
    if (text_.empty()) return false;
    size_t n = std::min(text_.size(), chunk_);
    out.assign(text_.data(), n);
    text_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view text_;
  size_t chunk_;
};

Result<CertificateDto> read_reply(std::string_view text, size_t chunk) {
  if (chunk == 0) return parse_json_text<CertificateDto>(text, read_certificate);
  ChunkSource source(text, chunk);
  JsonReader r(source);
  auto cert = TL_TRY(read_certificate(r));
  TL_TRY(r.finish());
  return cert;
}

TEST(ReplyMemory, DeviceTokenLeavesNoCopyInFreedMemory) {
  const crypto::SecretString big = testing::provision_reply(16384, 9000);
  const crypto::SecretString small = testing::provision_reply(200, 60);
  // The token with a character escaped: it is whole only as it is decoded.
  const crypto::SecretString escaped = testing::provision_reply(16384, 9000, R"(dt-7Q\u0032p9vXk4LmN8rS1wT6yZ3bC5hJ0)");
  // The token, then a longer string: the text being read grows past it.
  constexpr std::string_view token_first =
      R"({"device_token":"dt-7Q2p9vXk4LmN8rS1wT6yZ3bC5hJ0","cert":"a configuration text longer than the token"})";
  // A reply that fails after its token was read.
  constexpr std::string_view failing = R"({"cert":"c","deviceToken":"dt-7Q2p9vXk4LmN8rS1wT6yZ3bC5hJ0","type":1})";
  struct Case {
    const char* name;
    std::string_view text;
    size_t chunk;  // 0: read from one buffer
    bool reads;
  };
  const Case cases[] = {
      {"one 16 KiB chunk", big.view(), 16384, true},
      {"token across two chunks", big.view(), 9010, true},
      {"chunks shorter than the token", small.view(), 7, true},
      {"one buffer", big.view(), 0, true},
      {"escaped", escaped.view(), 16384, true},
      {"token, then a longer string", token_first, 16384, true},
      {"failing after the token", failing, 16384, false},
      {"failing after the token, in pieces", failing, 5, false},
  };
  for (const auto& c : cases) {
    bool as_expected = false;
    testing::watch_freed_memory(testing::kDeviceTokenTail);
    {
      auto cert = read_reply(c.text, c.chunk);
      as_expected = c.reads ? cert && cert->device_token && cert->device_token->view() == kDeviceToken : !cert;
    }
    testing::watch_freed_memory({});
    EXPECT_TRUE(as_expected) << c.name;
    EXPECT_EQ(testing::freed_blocks_with_marker(), 0) << c.name;
  }
}

}  // namespace
}  // namespace tarnlink::api
