// What reading a provisioning reply leaves in freed memory: its device
// token is the private key's passphrase, its configuration text may hold
// the private key itself, and no block the reader lets go of (its buffer
// as it refills and grows, the text of a string being read, the record, a
// message) may still hold either. support/alloc_counter.hpp searches every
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

// The text around the private key, in wiped storage.
crypto::SecretString around_key(std::string_view before, std::string_view after) {
  crypto::SecretString out(before);
  out.append(testing::kPrivateKey.data(), testing::kPrivateKey.size());
  out.append(after.data(), after.size());
  return out;
}

// The configuration text holds the WireGuard private key; a value the
// reader skips or names in an error may hold a secret too.
TEST(ReplyMemory, PrivateKeyLeavesNoCopyInFreedMemoryWhereverItStands) {
  const crypto::SecretString big = testing::provision_reply_with_key(16384, 9000);
  const crypto::SecretString small = testing::provision_reply_with_key(300, 100);
  const crypto::SecretString skipped = around_key(R"({"cert":"c","private_key":")", R"("})");
  const crypto::SecretString nested = around_key(R"({"extra":{"keys":[1,")", R"(",null]},"cert":"c"})");
  const crypto::SecretString bare = around_key(R"(")", R"(")");
  const crypto::SecretString mistyped = around_key(R"([{"host":"h","longitude":")", R"("}])");
  enum Outcome { KeyInCert, Skipped, Fails, ServerListFails };
  struct Case {
    const char* name;
    std::string_view text;
    size_t chunk;  // 0: read from one buffer
    Outcome outcome;
  };
  const Case cases[] = {
      {"in the configuration, one chunk", big.view(), 16384, KeyInCert},
      {"in the configuration, across two chunks", big.view(), 9010, KeyInCert},
      {"in the configuration, chunks shorter than the key", small.view(), 7, KeyInCert},
      {"in the configuration, one buffer", big.view(), 0, KeyInCert},
      {"under a key the record skips", skipped.view(), 16384, Skipped},
      {"under a key the record skips, in pieces", skipped.view(), 5, Skipped},
      {"deep in a skipped value", nested.view(), 0, Skipped},
      {"a body that is a bare string", bare.view(), 16384, Fails},
      {"a string where a number is due", mistyped.view(), 0, ServerListFails},
  };
  for (const auto& c : cases) {
    bool as_expected = false;
    testing::watch_freed_memory(testing::kPrivateKeyTail);
    if (c.outcome == ServerListFails) {
      auto servers = parse_json_text<std::vector<Server>>(c.text, read_server_list);
      as_expected = !servers && servers.error().message().find(testing::kPrivateKeyTail) == std::string::npos;
    } else {
      auto cert = read_reply(c.text, c.chunk);
      switch (c.outcome) {
        case KeyInCert: as_expected = cert && cert->cert.find(testing::kPrivateKey) != std::string::npos; break;
        case Skipped: as_expected = cert && cert->cert == "c"; break;
        case Fails:
          as_expected = !cert && cert.error().message().find(testing::kPrivateKeyTail) == std::string::npos;
          break;
        case ServerListFails: break;
      }
    }
    testing::watch_freed_memory({});
    EXPECT_TRUE(as_expected) << c.name;
    EXPECT_EQ(testing::freed_blocks_with_marker(), 0) << c.name;
  }
}

}  // namespace
}  // namespace tarnlink::api
