// The HTTPS agent of the provisioning client, over libcurl.
//
// One agent serves every request of one API client and keeps its
// connections for reuse. It speaks HTTP/1.1 over TLS 1.2 or 1.3 only,
// verifies servers against the system's public roots (plus an optional file
// of extra trust anchors), bounds each call with one overall time-out
// (resolution to the last byte, redirects included), follows at most 10
// redirects and only to https URLs, accepts gzip (a reply in any content
// coding other than gzip or identity is refused before its body is
// decoded), and ends a call whose final status is 400 or more with
// `HttpStatusError` without reading its body. Headers marked as bound to the host are sent only while a request
// stays on the host it was made for.
//
// The proxy comes from ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
// HTTP_PROXY, http_proxy (the first that is set and is a valid proxy URL);
// hosts listed in NO_PROXY (else no_proxy) go direct.
//
// Calls return `Result<T>`: a final status of 400 or more is the typed cause
// `HttpStatusError`, a body over the limit `BodyTooLarge`; other failures
// carry curl's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/json_reader.hpp"
#include "base/error.hpp"

namespace tarnlink::api {

// A final reply status of 400 or more.
struct HttpStatusError {
  uint16_t status;
};

// A reply body longer than the agent's limit.
struct BodyTooLarge {
  uint64_t limit;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{20000};
  // Certificates (PEM) trusted in addition to the system's roots.
  std::optional<std::filesystem::path> extra_ca_file;
  // Most decoded body bytes read from one reply.
  uint64_t max_body = 10 * 1024 * 1024;
};

struct HttpHeader {
  std::string name;
  std::string value;
  // Sent only to the host the request was made for, never after a
  // redirect to another one.
  bool host_bound = false;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::optional<std::string> body;  // POST body, sent with its content type
  std::string content_type;
};

// The proxy settings taken from the environment.
struct ProxySettings {
  std::optional<std::string> proxy;
  std::string no_proxy;
  static ProxySettings from_env();
};

// The host of a URL, lower case; nothing when the URL cannot be parsed.
std::optional<std::string> url_host(const std::string& url);

// Whether a text is a proxy URL the agent can use ("host:port" counts, as
// http).
bool is_valid_proxy_url(std::string_view text);

// Why a reply is refused for the codings that its Content-Encoding (or,
// with `transfer`, Transfer-Encoding) header value names, when any is
// neither gzip (x-gzip) nor identity, chunked framing aside: "reply content
// encoding "<coding>" refused (only gzip and identity are accepted)", the
// coding shown as at most 32 token characters. Nothing when all are taken.
std::optional<std::string> refused_reply_coding(std::string_view value, bool transfer);

struct CurlLibrary;

class HttpAgent {
 public:
  explicit HttpAgent(HttpOptions options);
  HttpAgent(HttpOptions options, ProxySettings proxy);
  // Over the given libcurl table (curl_library.hpp), initialised already.
  HttpAgent(HttpOptions options, ProxySettings proxy, const CurlLibrary& curl);
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;
  ~HttpAgent();

  class Body;

  // Sends the request and follows redirects until the final reply's headers
  // have arrived; its body is then read through the returned stream (one
  // at a time per agent). Transport faults, time-outs and statuses of 400
  // or more are errors.
  Result<std::unique_ptr<Body>> send(const HttpRequest& request);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The body of a reply, decoded, as it arrives. Ends the transfer when
// destroyed.
class HttpAgent::Body : public ByteSource {
 public:
  explicit Body(Impl& impl) : impl_(impl) {}
  ~Body() override;
  Result<bool> read_more(crypto::SecretString& out) override;

 private:
  Impl& impl_;
};

}  // namespace tarnlink::api

template <>
struct fmt::formatter<tarnlink::api::HttpStatusError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::api::HttpStatusError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "http status: {}", e.status);
  }
};

template <>
struct fmt::formatter<tarnlink::api::BodyTooLarge> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::api::BodyTooLarge& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "reply body exceeds {} bytes", e.limit);
  }
};
