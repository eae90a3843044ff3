// The client of the provisioning API: anonymous sign-in, the server list and
// the provisioning of a tunnel configuration for one server host.
//
// Every request carries the client secret in `x-client-secret`; the
// provisioning request also carries the bearer token. Both are bound to the
// API's host: a redirect to another host gets neither. Nothing here logs.
//
// Settings (environment):
//   TARNLINK_API_URL        base URL of the API, instead of the built-in one
//   TARNLINK_API_CA_FILE    PEM file of extra trust anchors for the API
//   TARNLINK_CLIENT_SECRET  the client secret, instead of the built-in one
//
// Functions return `Result<T>`: a chain of context naming the request over
// its cause; credentials the API refuses (401, 403) end in a typed
// `ApiError`, other HTTP failures in the agent's typed causes (http.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/http.hpp"
#include "api/records.hpp"
#include "base/error.hpp"

namespace tarnlink::api {

// The typed cause at the bottom of a request refused for its credentials.
struct ApiError {
  enum class Kind { Unauthorized };
  Kind kind = Kind::Unauthorized;
  uint16_t status = 0;  // 401 or 403

  static ApiError unauthorized(uint16_t status) { return ApiError{Kind::Unauthorized, status}; }
  bool operator==(const ApiError&) const = default;
};
// "Unauthorized { status: 401 }"
void append_debug(std::string& out, const ApiError& e);

inline constexpr std::string_view kBuiltinApiUrl = "https://prov.tarnlink.com";
inline constexpr std::chrono::seconds kDefaultTimeout{20};

struct ApiSettings {
  std::string client_secret;
  std::optional<std::filesystem::path> extra_ca_file;

  // TARNLINK_CLIENT_SECRET (else the built-in secret) and
  // TARNLINK_API_CA_FILE.
  static ApiSettings from_env();
};

// TARNLINK_API_URL when set and not empty, else the built-in base URL.
std::string configured_api_url();

// Refuses any server host but a plain host name or a dotted IPv4 address,
// so a host can never change the request it is put into.
Result<void> check_server_host(std::string_view host);

class ApiClient {
 public:
  // Trailing '/' characters of the base URL are dropped. The settings come
  // from the environment unless given.
  ApiClient(std::string base_url, std::chrono::milliseconds timeout);
  ApiClient(std::string base_url, std::chrono::milliseconds timeout, ApiSettings settings);
  ApiClient(std::string base_url, std::chrono::milliseconds timeout, ApiSettings settings, ProxySettings proxy);

  const std::string& base_url() const { return base_url_; }

  // POST /auth; answers the access token.
  Result<std::string> auth_anonymous(std::string_view user_id, std::string_view device_token);
  // GET /cluster?os=..&locale=..; the servers in reply order.
  Result<std::vector<Server>> list_servers(std::string_view os, std::string_view locale);
  // POST /provision/<host>?type=shared&protocol=<name> with the bearer token.
  Result<CertificateDto> provision(std::string_view host, Protocol protocol, std::string_view token);

 private:
  template <typename T>
  Result<T> request(std::string_view method, const std::string& path, std::vector<HttpHeader> extra,
                    std::optional<std::string> body, Result<T> (*read)(JsonReader&));

  std::string base_url_;
  ApiSettings settings_;
  std::unique_ptr<HttpAgent> agent_;
};

// The client of the configured endpoint with the 20 s time-out.
ApiClient default_api_client();

// The language part of the user's first preferred UI language ("pt" for
// "pt-BR"), "en" when there is none.
std::string system_language();
// The same, from a given list of preferred languages.
std::string language_from(const std::vector<std::string>& preferred);

// Puts a failed request under its context ("GET /cluster?..."); a 401 or
// 403 becomes ApiError::Unauthorized.
Error map_request_error(std::string context, Error error);

}  // namespace tarnlink::api

template <>
struct fmt::formatter<tarnlink::api::ApiError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::api::ApiError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "the account session is no longer valid (HTTP {})", e.status);
  }
};
