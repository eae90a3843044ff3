// The provisioning client's HTTPS agent against a local TLS server whose
// certificate comes from a test CA, on Windows: the CA file lies under a
// folder whose name no ANSI code page can show, and the system store is the
// source of the public roots; libcurl's blocks come from the wiping heap.
#include <gtest/gtest.h>

#include "api/curl_memory.hpp"
#include "api/http.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/tls_server_windows.hpp"

namespace tarnlink::api {
namespace {

using namespace tarnlink::testing;

Result<std::string> get(const std::string& url, std::optional<std::filesystem::path> ca_file) {
  HttpOptions options;
  options.timeout = std::chrono::milliseconds(15000);
  options.extra_ca_file = std::move(ca_file);
  HttpAgent agent(options, ProxySettings{});
  auto body = TL_TRY(agent.send(HttpRequest{"GET", url, {}, std::nullopt, ""}));
  std::string out;
  crypto::SecretString chunk;
  while (TL_TRY(body->read_more(chunk))) out += chunk.view();
  return out;
}

TEST(HttpsOnWindows, TestCaFileUnderANonAsciiFolderIsTrusted) {
  auto ca_key = new_key();
  auto server_key = new_key();
  auto ca = make_cert(ca_key.get(), "tarnlink test ca", nullptr, ca_key.get(), true);
  auto server_cert = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  TlsServer server(server_key.get(), server_cert.get());

  auto dir = platform::temp_dir().value() / platform::path_from_utf8("tarnlink-\u00e7a-\u8a3c\u660e");
  ASSERT_TRUE(platform::create_directories(dir));
  auto ca_file = dir / platform::path_from_utf8("t\u00e9st-ca.pem");
  ASSERT_TRUE(platform::write_file(ca_file, to_pem(ca.get())));

  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/ping";
  const std::uint64_t blocks_before = wiped_heap_blocks();
  auto trusted = get(url, ca_file);
  EXPECT_TRUE(trusted) << trusted.error().chain();
  if (trusted) {
    EXPECT_EQ(*trusted, R"({"ok":true})");
  }
  // The static libcurl allocated the request's blocks from the wiping heap.
  EXPECT_GE(wiped_heap_blocks() - blocks_before, 20u);

  // The test CA is in no system store: without the file the server fails
  // verification.
  auto untrusted = get(url, std::nullopt);
  EXPECT_FALSE(untrusted);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A gzip reply is decoded; a deflate one, which this build's libcurl could
// decode too, is refused.
TEST(HttpsOnWindows, GzipRepliesAreDecodedAndOtherCodingsRefused) {
  LocalPki pki;
  const auto ca_file = platform::temp_dir().value() /
                       platform::path_from_utf8(fmt::format("tarnlink-coding-ca-{}.pem", ::GetCurrentProcessId()));
  ASSERT_TRUE(platform::write_file(ca_file, to_pem(pki.ca.get())));
  {
    TlsServer server(pki.server_key.get(), pki.server_cert.get(), R"({"ok":true})", "gzip");
    auto read = get("https://localhost:" + std::to_string(server.port()) + "/v1/ping", ca_file);
    EXPECT_TRUE(read) << read.error().chain();
    if (read) {
      EXPECT_EQ(*read, R"({"ok":true})");
    }
  }
  {
    TlsServer server(pki.server_key.get(), pki.server_cert.get(), R"({"ok":true})", "deflate");
    auto read = get("https://localhost:" + std::to_string(server.port()) + "/v1/ping", ca_file);
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error().chain(), "reply content encoding \"deflate\" refused (only gzip and identity are accepted)");
  }
  std::error_code ec;
  std::filesystem::remove(ca_file, ec);
}

}  // namespace
}  // namespace tarnlink::api
