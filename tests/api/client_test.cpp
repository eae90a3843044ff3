/*
 * Tests the provisioning API client against a local fake HTTPS server. Each test sets the fake
 * server's routes, makes an ApiClient or HttpAgent call, then checks the returned value or error
 * chain and the requests the server logged. All tests in the suite share one server and test CA
 * through FakeApiSuite, whose SetUp clears the request log, so request counts are per test. Some
 * tests watch freed memory and the wiping heap's block counter to show that secrets leave no copy
 * behind. The last tests read proxy, language and secret settings from variables set through
 * EnvGuard, which puts the old values back afterwards.
 */
#include "api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>

#include "api/curl_library.hpp"
#include "api/curl_memory.hpp"
#include "api/fake_api.hpp"
#include "api/provision_reply.hpp"
#include "support/alloc_counter.hpp"

namespace tarnlink::api {
namespace {

using testing::EnvGuard;
using testing::FakeApi;
using testing::FakeProxy;
using testing::Reply;
using Route = FakeApi::Route;
using namespace std::chrono_literals;

// Thirty-two lowercase hex characters, the same shape the built-in secret is checked to have in
// the last test.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
// The target that list_servers("windows", "en") is expected to request; routes and expected error
// texts are built from it.
const std::string kClusterPath = "/cluster?os=windows&locale=en";

// Gives each test a client bound to the shared fake server that trusts the run's test CA and gets
// an empty ProxySettings rather than one read from the environment.
class ApiClientTest : public testing::FakeApiSuite {
 protected:
  static ApiSettings settings() { return ApiSettings{kSecret, pki_->ca_pem}; }
  // An empty `base` means the server's own URL; the sign-in test passes that URL with trailing
  // slashes instead.
  static ApiClient client(std::chrono::milliseconds timeout = 10s, std::string base = "") {
    return ApiClient(base.empty() ? api_->url() : base, timeout, settings(), ProxySettings{});
  }
};

TEST_F(ApiClientTest, AnonymousSignInSendsTheExactRequest) {
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"tok-1"})"}}}});
  // The two trailing slashes must be dropped from the base, as base_url() shows on the next line,
  // or the target would not be exactly /auth.
  auto c = client(10s, api_->url() + "//");
  EXPECT_EQ(c.base_url(), api_->url());
  auto token = c.auth_anonymous("user-1", "device-1");
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(*token, "tok-1");

  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/auth");
  // The body is compared byte for byte: pretty-printed with a two-space indent, with userId before
  // deviceToken.
  EXPECT_EQ(reqs[0].body, "{\n  \"userId\": \"user-1\",\n  \"deviceToken\": \"device-1\"\n}");
  EXPECT_EQ(reqs[0].header("x-client-secret"), kSecret);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "gzip");
  // The default libcurl User-Agent is expected; the client sets no agent string of its own.
  EXPECT_TRUE(reqs[0].header("User-Agent").value_or("").starts_with("libcurl/"));
  // An anonymous sign-in has no token yet, so no bearer header may go out.
  EXPECT_FALSE(reqs[0].header("Authorization"));
  // No Expect: 100-continue header is sent with the POST body.
  EXPECT_FALSE(reqs[0].header("Expect"));
}

// The route's third field marks the body as gzip-compressed; both calls must decode it.
TEST_F(ApiClientTest, ServerListFromGzipReplyOnOneConnection) {
  api_->set_routes({{"GET", kClusterPath,
                     {{200, R"([{"host":"a.example","protocols":["wireguard"]},{"host":"b.example"}])", true}}}});
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    auto servers = c.list_servers("windows", "en");
    ASSERT_TRUE(servers) << servers.error().chain();
    ASSERT_EQ(servers->size(), 2u);
    EXPECT_EQ((*servers)[0].host, "a.example");
    EXPECT_EQ((*servers)[1].host, "b.example");
  }
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kClusterPath);
  // A GET sends an empty body and, on the next line, no Content-Type.
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].header("Content-Type"));
  // The second call reused the first call's connection.
  EXPECT_EQ(reqs[0].peer_port, reqs[1].peer_port);
}

// Replies in gzip or identity are read; any other coding is refused, though
// Debian's libcurl would decode deflate, brotli and zstd, as a content or a
// transfer coding alike.
TEST_F(ApiClientTest, RepliesInCodingsOtherThanGzipOrIdentityAreRefused) {
  // One row per reply coding; `refused` empty means the reply must be read.
  struct Case {
    std::string encoding;
    bool gzip;            // the body is gzip-compressed
    bool transfer;        // sent as a transfer coding, chunked
    std::string refused;  // the coding the error names; empty when read
  };
  // Traced rows: "gzip, br" names br, the first coding that is not accepted; a 40-character coding
  // is cut to its first 32 characters plus "..." in the error; "x-gzip" and "GZip" carry a gzip
  // body and must be read as gzip.
  const Case cases[] = {
      {"identity", false, false, ""},
      {"x-gzip", true, false, ""},
      {"GZip", true, false, ""},
      {"deflate", false, false, "deflate"},
      {"br", false, false, "br"},
      {"zstd", false, false, "zstd"},
      {"gzip, br", false, false, "br"},
      {"identity,compress", false, false, "compress"},
      {std::string(40, 'x'), false, false, std::string(32, 'x') + "..."},
      {"identity", false, true, ""},
      {"br", false, true, "br"},
      {"zstd", false, true, "zstd"},
  };
  auto c = client();
  for (const auto& k : cases) {
    const std::string name = k.encoding + (k.transfer ? " (transfer)" : "");
    Reply reply{200, R"([{"host":"a.example"}])", k.gzip};
    (k.transfer ? reply.transfer_encoding : reply.encoding) = k.encoding;
    api_->set_routes({{"GET", kClusterPath, {reply}}});
    auto servers = c.list_servers("windows", "en");
    if (k.refused.empty()) {
      ASSERT_TRUE(servers) << name << ": " << servers.error().chain();
      ASSERT_EQ(servers->size(), 1u) << name;
      EXPECT_EQ((*servers)[0].host, "a.example");
      continue;
    }
    // A refused row that was read anyway is reported and the loop goes on, so later rows are still
    // checked.
    if (servers) {
      ADD_FAILURE() << name << " was read";
      continue;
    }
    // The error names the direction ("transfer" or "content") and the refused coding itself, not
    // the whole header value.
    EXPECT_EQ(servers.error().chain(), fmt::format("GET {}: reply {} encoding \"{}\" refused (only gzip and identity "
                                                   "are accepted)",
                                                   kClusterPath, k.transfer ? "transfer" : "content", k.refused));
  }
}

TEST_F(ApiClientTest, QueryValuesCannotChangeTheQuery) {
  // A prefix route matches /cluster whatever its query, so the exact target can be checked
  // afterwards.
  api_->set_routes({{"GET", "prefix:/cluster", {{200, "[]"}}}});
  ASSERT_TRUE(client().list_servers("windows", "en&os=linux"));
  // "&" becomes %26 and "=" becomes %3D, so the value stays inside locale and adds no second os
  // parameter.
  EXPECT_EQ(api_->requests().at(0).target, "/cluster?os=windows&locale=en%26os%3Dlinux");
}

TEST_F(ApiClientTest, ProvisionSendsSecretThenBearerAndEmptyObject) {
  api_->set_routes({{"POST", "/provision/de1.example.net?type=shared&protocol=open_vpn_udp",
                     {{200, R"({"cert":"  client\n","deviceToken":"pw","type":"openvpn"})"}}}});
  auto cert = client().provision("de1.example.net", Protocol::OpenVpnUdp, "jwt-1");
  ASSERT_TRUE(cert) << cert.error().chain();
  // The cert text comes back as sent, leading spaces and trailing newline included.
  EXPECT_EQ(cert->cert, "  client\n");
  EXPECT_EQ(cert->device_token, "pw");
  EXPECT_EQ(cert->type, "openvpn");

  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A provision POST carries an empty JSON object as its body.
  EXPECT_EQ(reqs[0].body, "{}");
  auto names = reqs[0].header_names();
  auto secret = std::find(names.begin(), names.end(), "x-client-secret");
  auto auth = std::find(names.begin(), names.end(), "Authorization");
  ASSERT_NE(secret, names.end());
  ASSERT_NE(auth, names.end());
  // header_names() keeps the order in which the headers were sent, so this checks that the secret
  // header goes before Authorization.
  EXPECT_LT(secret, auth);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer jwt-1");
}

TEST_F(ApiClientTest, ProvisionedSecretsLeaveNoCopyInFreedMemory) {
  // The freed-memory search only sees OpenSSL's blocks if its allocation hooks came first; without
  // them the check would prove nothing.
  if (!testing::openssl_allocations_counted()) GTEST_SKIP() << "OpenSSL allocated before its hooks were installed";
  using testing::kDeviceToken;
  using testing::kPrivateKey;
  const std::string prov = "/provision/h1.example?type=shared&protocol=open_vpn_udp";
  // curl hands a body over in chunks of at most 16 KiB: a reply of one such
  // chunk, and replies of several with the secret inside one and across
  // two. The secret is the device token (the passphrase of an OpenVPN
  // profile's key) or the private key in a WireGuard configuration text.
  struct Case {
    size_t size, at;
    bool key;
  };
  // Worked sizes: 3 * 16384 + 1000 = 50152 bytes. At 16384 - 10 = 16374 the secret starts 10 bytes
  // before the end of the first 16 KiB chunk, so it spans two chunks. At 2 * 16384 + 100 = 32868
  // it lies wholly inside the third chunk.
  for (const Case& c : {Case{16384, 8000, false}, Case{3 * 16384 + 1000, 16384 - 10, false},
                        Case{3 * 16384 + 1000, 2 * 16384 + 100, false}, Case{16384, 8000, true},
                        Case{3 * 16384 + 1000, 16384 - 10, true}}) {
    // The test hands the reply over reversed: only the client's side of
    // the connection ever holds the secret.
    const crypto::SecretString reply =
        c.key ? testing::provision_reply_with_key(c.size, c.at) : testing::provision_reply(c.size, c.at);
    // The built reply must hold the secret at exactly the requested offset, or the chunk placement
    // above would not be the one the row names.
    ASSERT_EQ(reply.find(c.key ? kPrivateKey : kDeviceToken), c.at);
    Reply reversed{200, std::string(reply.rbegin(), reply.rend())};
    reversed.reversed = true;
    api_->set_routes({{"POST", prov, {reversed}}});
    bool read = false;
    // Only the secret's tail is watched. Watching starts before the client exists and stops after
    // its scope ends, so every block freed in between is searched.
    testing::watch_freed_memory(c.key ? testing::kPrivateKeyTail : testing::kDeviceTokenTail);
    {
      auto provisioning = client();
      auto cert = provisioning.provision("h1.example", Protocol::OpenVpnUdp, "jwt-1");
      // `read` is taken inside the scope, while `cert` still exists; afterwards only the
      // freed-memory count is left to check.
      read = cert && (c.key ? cert->cert.find(kPrivateKey) != std::string::npos
                            : cert->device_token && cert->device_token->view() == kDeviceToken);
    }  // the reply, the agent and its connection go
    testing::watch_freed_memory({});
    EXPECT_TRUE(read) << c.size << " at " << c.at << (c.key ? ", key" : ", token");
    // A count of zero means each block that held the secret was wiped before it was freed.
    EXPECT_EQ(testing::freed_blocks_with_marker(), 0) << c.size << " at " << c.at << (c.key ? ", key" : ", token");
  }
}

TEST_F(ApiClientTest, ARequestsLibcurlBlocksComeFromTheWipingHeap) {
  api_->set_routes({{"GET", kClusterPath, {{200, "[]"}}}});
  // The counter is cumulative, so only the difference from this starting value is checked.
  const std::uint64_t before = wiped_heap_blocks();
  {
    auto c = client();
    auto servers = c.list_servers("windows", "en");
    ASSERT_TRUE(servers) << servers.error().chain();
  }
  // A connection, its TLS session and buffers, the request's headers.
  EXPECT_GE(wiped_heap_blocks() - before, 20u);
}

// libcurl's option setter, except that the TLS context cannot be reached,
// as with a libcurl over another TLS library.
const CurlLibrary* g_real_curl = nullptr;
// Passes every option to the real setter except CURLOPT_SSL_CTX_FUNCTION. The variadic argument is
// read with the type that libcurl's option numbering implies: below CURLOPTTYPE_OBJECTPOINT a
// long, below CURLOPTTYPE_OFF_T a pointer (objects and callbacks alike), otherwise a curl_off_t.
// g_real_curl must be set before the first call.
CURLcode setopt_without_tls_context(CURL* easy, CURLoption option, ...) {
  // CURLE_NOT_BUILT_IN is the code the agent is expected to read as "this libcurl cannot reach its
  // TLS context".
  if (option == CURLOPT_SSL_CTX_FUNCTION) return CURLE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = g_real_curl->easy_setopt(easy, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    code = g_real_curl->easy_setopt(easy, option, va_arg(args, void*));
  } else {
    code = g_real_curl->easy_setopt(easy, option, va_arg(args, curl_off_t));
  }
  va_end(args);
  return code;
}

TEST_F(ApiClientTest, ALibcurlWhoseTlsContextCannotBeReachedIsRefused) {
  api_->set_routes({{"GET", kClusterPath, {{200, "[]"}}}});
  auto lib = curl_library();
  ASSERT_TRUE(lib) << lib.error().chain();
  g_real_curl = *lib;
  // A copy of the real function table with only the option setter replaced, so everything else is
  // real libcurl.
  CurlLibrary other = **lib;
  other.easy_setopt = setopt_without_tls_context;
  HttpOptions options;
  options.extra_ca_file = pki_->ca_pem;
  // An HttpAgent is built directly so that it can be given the altered table.
  HttpAgent agent(options, ProxySettings{}, other);
  auto reply = agent.send(HttpRequest{"GET", api_->url() + kClusterPath, {}, std::nullopt, ""});
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().chain(),
              ::testing::MatchesRegex("https client: libcurl over OpenSSL/.* gives no access to its TLS context, so "
                                      "replies could not be wiped \\(a libcurl over OpenSSL is needed\\)"));
  // The refusal comes before any request reaches the server.
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(ApiClientTest, FailuresCarryTheirContextAndCause) {
  const std::string prov = "/provision/h1.example?type=shared&protocol=wireguard";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  // Traced rows: 401 and 403 both become "session no longer valid" and carry a typed ApiError; 500
  // is a plain status error. A 401 whose body is in br still reports the status, because the
  // status is checked before the body's coding. A cert of only whitespace counts as empty.
  const Case cases[] = {
      {"401", {401, "{}"}, "POST " + prov + ": the account session is no longer valid (HTTP 401)"},
      {"403", {403, "{}"}, "POST " + prov + ": the account session is no longer valid (HTTP 403)"},
      {"500", {500, "{}"}, "POST " + prov + ": http status: 500"},
      // The status is the error, whatever the coding of the unread body.
      {"401 in br", {.status = 401, .body = "{}", .encoding = "br"},
       "POST " + prov + ": the account session is no longer valid (HTTP 401)"},
      {"blank cert", {200, R"({"cert":" \n\t\n"})"}, "provision returned empty cert"},
      {"no cert", {200, R"({"type":"x"})"}, "decoding POST " + prov + " response: json: missing field `cert` at line 1 column 12"},
      {"trailing data", {200, R"({"cert":"x"} x)"},
       "decoding POST " + prov + " response: json: trailing characters at line 1 column 14"},
      {"not json", {200, "<html>"}, "decoding POST " + prov + " response: json: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    api_->set_routes({{"POST", prov, {c.reply}}});
    auto r = client().provision("h1.example", Protocol::Wireguard, "t");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain(), c.want) << c.name;
    // Only the 401 and 403 rows carry a typed ApiError; every other failure gives nullptr here.
    const auto* typed = r.error().as<ApiError>();
    if (c.reply.status == 401 || c.reply.status == 403) {
      ASSERT_NE(typed, nullptr) << c.name;
      EXPECT_EQ(*typed, ApiError::unauthorized(static_cast<uint16_t>(c.reply.status)));
    } else {
      EXPECT_EQ(typed, nullptr) << c.name;
    }
  }
  EXPECT_EQ(debug_string(ApiError::unauthorized(401)), "Unauthorized { status: 401 }");
}

TEST_F(ApiClientTest, SignInReplyWithoutTokenIsADecodeError) {
  // The reply uses "token" where the client reads "access_token".
  api_->set_routes({{"POST", "/auth", {{200, R"({"token":"x"})"}}}});
  auto r = client().auth_anonymous("u", "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "decoding POST /auth response: json: missing field `access_token` at line 1 column 13");
}

TEST_F(ApiClientTest, RepliesOverTenMebibytesOfDecodedBytesFail) {
  // The body is a JSON string of `over` bytes plus its two quotes, 10485762 bytes in all, just
  // past the 10485760 limit. With gzip the limit applies to the decoded bytes, not to the smaller
  // compressed body.
  const long over = 10L * 1024 * 1024;  // plus the two quotes
  for (bool gz : {false, true}) {
    Reply big{200, ""};
    big.big = over;
    big.gzip = gz;
    api_->set_routes({{"GET", kClusterPath, {big}}});
    auto r = client().list_servers("windows", "en");
    ASSERT_FALSE(r) << "gzip " << gz;
    EXPECT_EQ(r.error().chain(),
              "decoding GET " + kClusterPath + " response: json: reply body exceeds 10485760 bytes")
        << "gzip " << gz;
  }
}

TEST_F(ApiClientTest, SlowReplyHitsTheOverallTimeout) {
  Reply slow{200, "[]"};
  slow.delay_ms = 3000;
  api_->set_routes({{"GET", kClusterPath, {slow}}});
  // An overall limit of 300 ms against a reply that is held back for 3000 ms.
  auto r = client(300ms).list_servers("windows", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "GET " + kClusterPath + ": timeout: global");
}

TEST_F(ApiClientTest, RedirectsOnTheSameHostKeepMethodBodyAndSecret) {
  // A 307 must be followed with the same method and body, and on the same host the client secret
  // is sent again.
  Reply moved{307, ""};
  moved.headers = {{"Location", "/auth2"}};
  api_->set_routes({{"POST", "/auth", {moved}}, {"POST", "/auth2", {{200, R"({"access_token":"t2"})"}}}});
  auto r = client().auth_anonymous("u", "d");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "t2");
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(reqs[1].header("x-client-secret"), kSecret);
}

TEST_F(ApiClientTest, RedirectToAnotherHostDropsSecretAndBearer) {
  Reply moved{302, ""};
  moved.headers = {{"Location", "https://localhost:" + std::to_string(api_->port()) + "/elsewhere"}};
  api_->set_routes({{"POST", "prefix:/provision/", {moved}},
                    {"GET", "/elsewhere", {{200, R"({"cert":"[Interface]"})"}}}});
  auto r = client().provision("h.example", Protocol::Wireguard, "secret-token");
  ASSERT_TRUE(r) << r.error().chain();
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("x-client-secret"), kSecret);
  // A 302 after a POST continues as GET, so the second route is a GET.
  EXPECT_EQ(reqs[1].method, "GET");  // a 302 after POST continues as GET
  EXPECT_EQ(reqs[1].target, "/elsewhere");
  EXPECT_FALSE(reqs[1].header("x-client-secret"));
  EXPECT_FALSE(reqs[1].header("Authorization"));
}

TEST_F(ApiClientTest, RedirectLimitsAndSchemes) {
  Reply loop{302, ""};
  loop.headers = {{"Location", kClusterPath}};
  api_->set_routes({{"GET", kClusterPath, {loop}}});
  auto r = client().list_servers("windows", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "GET " + kClusterPath + ": too many redirects (more than 10)");
  // Eleven requests: the first one plus ten followed redirects, after which the next redirect is
  // refused.
  EXPECT_EQ(api_->requests().size(), 11u);

  api_->clear_log();
  Reply plain{301, ""};
  // A plain http Location is refused without being followed, so only the first request reaches the
  // server.
  plain.headers = {{"Location", "http://127.0.0.1:" + std::to_string(api_->port()) + "/x"}};
  api_->set_routes({{"GET", kClusterPath, {plain}}});
  r = client().list_servers("windows", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "GET " + kClusterPath + ": redirect to a url that is not https refused");
  EXPECT_EQ(api_->requests().size(), 1u);
}

TEST_F(ApiClientTest, HostsThatAreNotPlainNamesAreRefusedBeforeAnyRequest) {
  api_->set_routes({{"POST", "prefix:/provision/", {{200, R"({"cert":"x"})"}}}});
  // Each of these is refused: empty, carrying URL or query characters, a bracketed or ported
  // address, a leading hyphen, an empty label, an incomplete or out-of-range dotted quad, or a
  // trailing dot.
  for (const char* host : {"", "a/b", "a?x=1", "a&b", "a b", "a#b", "../x", "[::1]", "a:443", "-a.example", "a..b",
                           "1.2.3", "999.1.1.1", "a.example."}) {
    auto r = client().provision(host, Protocol::Wireguard, "t");
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().message().starts_with("refusing server host")) << r.error().chain();
  }
  EXPECT_TRUE(api_->requests().empty());
  // A hyphenated name, a dotted-quad IPv4 address and a single-label name are all accepted.
  for (const char* host : {"de-1.example.net", "10.0.0.1", "localhost"}) EXPECT_TRUE(check_server_host(host)) << host;
}

TEST_F(ApiClientTest, UnsafeHeaderValuesAreRefused) {
  api_->set_routes({{"POST", "prefix:/", {{200, R"({"access_token":"x","cert":"x"})"}}}});
  // A CR LF inside the secret would start a second header, so the request is refused before it is
  // sent.
  ApiClient bad_secret(api_->url(), 10s, ApiSettings{"abc\r\nX-Injected: 1", pki_->ca_pem}, ProxySettings{});
  auto r = bad_secret.auth_anonymous("u", "d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "POST /auth: the client secret setting is not a valid header value");
  auto p = client().provision("h.example", Protocol::Wireguard, "tok\nX-Injected: 1");
  ASSERT_FALSE(p);
  // The bearer token is checked the same way; the request log below shows that neither call sent
  // anything.
  EXPECT_EQ(p.error().root_message(), "the bearer token is not a valid header value");
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(ApiClientTest, ServerOutsideTheTrustAnchorsIsRefused) {
  api_->set_routes({{"GET", kClusterPath, {{200, "[]"}}}});
  // Without the test CA as an extra anchor the server's certificate is not trusted, so no HTTP
  // request is ever logged.
  ApiClient untrusted(api_->url(), 10s, ApiSettings{kSecret, std::nullopt}, ProxySettings{});
  auto r = untrusted.list_servers("windows", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages().back(), "GET " + kClusterPath);
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(ApiClientTest, ProxyFromTheEnvironmentInItsOrder) {
  FakeProxy first(dir_->path(), "proxy-a");
  FakeProxy second(dir_->path(), "proxy-b");
  EnvGuard env;
  // Every proxy variable in both spellings is cleared first so the outer environment cannot leak
  // into the cases; `env` restores them at the end.
  for (const char* v : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                        "NO_PROXY", "no_proxy"})
    env.set(v, std::nullopt);

  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> proxy;
    std::string no_proxy;
  };
  // Traced rows: HTTPS_PROXY is chosen over http_proxy; a set https_proxy is chosen over both
  // ALL_PROXY spellings, even without a scheme; HTTP_PROXY is used when no https variable is set;
  // NO_PROXY wins over no_proxy, and both leave the proxy unset when nothing else is set.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{{"http_proxy", second.url()}, {"HTTPS_PROXY", first.url()}}, first.url(), ""},
      {{{"ALL_PROXY", ""}, {"all_proxy", "ftp://127.0.0.1:1"}, {"https_proxy", "127.0.0.1:3128"}},
       "127.0.0.1:3128",
       ""},
      {{{"HTTP_PROXY", second.url()}, {"no_proxy", "b"}}, second.url(), "b"},
      {{{"NO_PROXY", "a, 127.0.0.1"}, {"no_proxy", "b"}}, std::nullopt, "a, 127.0.0.1"},
  };
  for (const auto& c : cases) {
    // A guard per row undoes that row's variables before the next row runs.
    EnvGuard scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    auto s = ProxySettings::from_env();
    EXPECT_EQ(s.proxy, c.proxy);
    EXPECT_EQ(s.no_proxy, c.no_proxy);
  }

  // Requests go through the chosen proxy, or direct for listed hosts.
  api_->set_routes({{"GET", kClusterPath, {{200, "[]"}}}});
  {
    EnvGuard scoped;
    scoped.set("HTTPS_PROXY", first.url());
    scoped.set("HTTP_PROXY", second.url());
    // No ProxySettings are passed here, so the client is expected to read them from the variables
    // just set.
    ApiClient via(api_->url(), 10s, settings());
    auto r = via.list_servers("windows", "en");
    ASSERT_TRUE(r) << r.error().chain();
    // The HTTPS proxy saw exactly one CONNECT tunnel to the server, and the HTTP proxy saw
    // nothing.
    EXPECT_EQ(first.requests(), std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(api_->port()) + " HTTP/1.1"});
    EXPECT_TRUE(second.requests().empty());

    // With the server's address listed in NO_PROXY, the next client goes direct and the proxy's
    // count stays at one.
    scoped.set("NO_PROXY", "127.0.0.1");
    ApiClient direct(api_->url(), 10s, settings());
    ASSERT_TRUE(direct.list_servers("windows", "en"));
    EXPECT_EQ(first.requests().size(), 1u);
  }
}

TEST(SystemLanguage, FirstPreferredLanguagePart) {
  // Traced rows: the part of the first tag before "-" or "_" is taken; no tags, an empty tag or
  // one with other characters gives "en"; a first part of eight characters is kept, but one of
  // nine gives "en".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"pt-BR", "en-US"}, "pt"}, {{"zh_Hans"}, "zh"}, {{"de"}, "de"}, {{}, "en"}, {{"x&y=1"}, "en"}, {{""}, "en"},
      // A tag of more than eight letters and digits is no language tag.
      {{"abcdefgh-X"}, "abcdefgh"}, {{"abcdefghi-X"}, "en"},
  };
  for (const auto& [langs, want] : cases) EXPECT_EQ(language_from(langs), want);

  // LANGUAGE, LC_ALL and LC_MESSAGES are cleared so that only LANG decides; "C.UTF-8" names no
  // language and so gives "en".
  EnvGuard env;
  env.set("LANGUAGE", std::nullopt);
  env.set("LC_ALL", std::nullopt);
  env.set("LC_MESSAGES", std::nullopt);
  env.set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(system_language(), "pt");
  env.set("LANG", "C.UTF-8");
  EXPECT_EQ(system_language(), "en");
}

TEST(ApiSettingsTest, SecretAndAnchorsFromTheEnvironment) {
  // All three variables are cleared first so the built-in values are the ones read.
  EnvGuard env;
  env.set("TARNLINK_CLIENT_SECRET", std::nullopt);
  env.set("TARNLINK_API_CA_FILE", std::nullopt);
  env.set("TARNLINK_API_URL", std::nullopt);
  auto builtin = ApiSettings::from_env();
  EXPECT_EQ(builtin.client_secret.size(), 32u);
  EXPECT_EQ(builtin.client_secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(builtin.extra_ca_file);
  EXPECT_EQ(configured_api_url(), kBuiltinApiUrl);
  EXPECT_EQ(kBuiltinApiUrl.size(), 25u);

  env.set("TARNLINK_CLIENT_SECRET", "s3");
  env.set("TARNLINK_API_CA_FILE", "/x/ca.pem");
  env.set("TARNLINK_API_URL", "https://127.0.0.1:1");
  auto set = ApiSettings::from_env();
  EXPECT_EQ(set.client_secret, "s3");
  EXPECT_EQ(set.extra_ca_file, std::filesystem::path("/x/ca.pem"));
  EXPECT_EQ(configured_api_url(), "https://127.0.0.1:1");
}

}  // namespace
}  // namespace tarnlink::api
