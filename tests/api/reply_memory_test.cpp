// What reading a provisioning reply leaves in freed memory: its device
// token is the private key's passphrase, its configuration text may hold
// the private key itself, and no block the reader lets go of (its buffer
// as it refills and grows, the text of a string being read, the record, a
// message) may still hold either. support/alloc_counter.hpp searches every
// freed block.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>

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

// Whether a read of the text, in chunks of the size (0: from one buffer),
// ended as the case expects; what it read is gone when it answers.
using Outcome = bool (*)(std::string_view text, size_t chunk);

bool token_read(std::string_view text, size_t chunk) {
  auto cert = read_reply(text, chunk);
  return cert && cert->device_token && cert->device_token->view() == kDeviceToken;
}
bool key_read(std::string_view text, size_t chunk) {
  auto cert = read_reply(text, chunk);
  return cert && cert->cert.find(testing::kPrivateKey) != std::string::npos;
}
bool key_skipped(std::string_view text, size_t chunk) {
  auto cert = read_reply(text, chunk);
  return cert && cert->cert == "c";
}
// Fails with a message that holds no part of either secret.
bool fails_quietly(const Error& e) {
  return e.message().find(testing::kPrivateKeyTail) == std::string::npos &&
         e.message().find(testing::kDeviceTokenTail) == std::string::npos;
}
bool reply_fails(std::string_view text, size_t chunk) {
  auto cert = read_reply(text, chunk);
  return !cert && fails_quietly(cert.error());
}
bool server_list_fails(std::string_view text, size_t) {
  auto servers = parse_json_text<std::vector<Server>>(text, read_server_list);
  return !servers && fails_quietly(servers.error());
}

struct Case {
  const char* name;
  std::string_view text;
  size_t chunk;
  Outcome outcome;
};

// Each case read with freed memory searched for the marker.
void expect_no_copy_freed(std::string_view marker, std::span<const Case> cases) {
  for (const auto& c : cases) {
    testing::watch_freed_memory(marker);
    const bool as_expected = c.outcome(c.text, c.chunk);
    testing::watch_freed_memory({});
    EXPECT_TRUE(as_expected) << c.name;
    EXPECT_EQ(testing::freed_blocks_with_marker(), 0) << c.name;
  }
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
  const Case cases[] = {
      {"one 16 KiB chunk", big.view(), 16384, token_read},
      {"token across two chunks", big.view(), 9010, token_read},
      {"chunks shorter than the token", small.view(), 7, token_read},
      {"one buffer", big.view(), 0, token_read},
      {"escaped", escaped.view(), 16384, token_read},
      {"token, then a longer string", token_first, 16384, token_read},
      {"failing after the token", failing, 16384, reply_fails},
      {"failing after the token, in pieces", failing, 5, reply_fails},
  };
  expect_no_copy_freed(testing::kDeviceTokenTail, cases);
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
  const Case cases[] = {
      {"in the configuration, one chunk", big.view(), 16384, key_read},
      {"in the configuration, across two chunks", big.view(), 9010, key_read},
      {"in the configuration, chunks shorter than the key", small.view(), 7, key_read},
      {"in the configuration, one buffer", big.view(), 0, key_read},
      {"under a key the record skips", skipped.view(), 16384, key_skipped},
      {"under a key the record skips, in pieces", skipped.view(), 5, key_skipped},
      {"deep in a skipped value", nested.view(), 0, key_skipped},
      {"a body that is a bare string", bare.view(), 16384, reply_fails},
      {"a string where a number is due", mistyped.view(), 0, server_list_fails},
  };
  expect_no_copy_freed(testing::kPrivateKeyTail, cases);
}

}  // namespace
}  // namespace tarnlink::api
