// The config command in-process against a local stand-in for the
// provisioning API: the configuration text it prints holds the WireGuard
// private key, and no block freed on the way, from the socket to the
// output, may still hold it. support/alloc_counter.hpp searches every
// freed block.
#include <gtest/gtest.h>

#include "api/fake_api.hpp"
#include "api/provision_reply.hpp"
#include "main/commands.hpp"
#include "support/alloc_counter.hpp"

namespace tarnlink::cli {
namespace {

using testing::Reply;

class ConfigCommand : public testing::FakeApiSuite {};

TEST_F(ConfigCommand, PrintsThePrivateKeyLeavingNoCopyInFreedMemory) {
  if (!testing::openssl_allocations_counted()) GTEST_SKIP() << "OpenSSL allocated before its hooks were installed";
  testing::ConfigHome home;
  testing::EnvGuard env;
  env.set("TARNLINK_API_URL", api_->url());
  env.set("TARNLINK_API_CA_FILE", pki_->ca_pem.string());
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
    env.set(v, std::nullopt);
  // Handed to the stand-in reversed: only our side ever holds the key.
  const crypto::SecretString reply = testing::provision_reply_with_key(200, 60);
  Reply reversed{200, std::string(reply.rbegin(), reply.rend())};
  reversed.reversed = true;
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"tok-1"})"}}},
                    {"POST", "/provision/de1.example.net?type=shared&protocol=wireguard", {reversed}}});

  testing::watch_freed_memory(testing::kPrivateKeyTail);
  auto done = run_config("de1.example.net", false);
  testing::watch_freed_memory({});
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(api_->requests().size(), 2u);
  EXPECT_EQ(testing::freed_blocks_with_marker(), 0);
}

}  // namespace
}  // namespace tarnlink::cli
