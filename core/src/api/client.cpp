/*
 * Talks to the provisioning API through one HttpAgent per client. Every call goes through the
 * private request template, which adds the client-secret header, any extra headers and a JSON
 * body. It then decodes the response stream with a reader function chosen for the type. Failures
 * are put under the request's context, and 401 or 403 becomes a typed ApiError. Values from
 * outside are checked before they enter a header, a path or a query: header values, server hosts,
 * query values and the language tag. The settings and the base URL come from the environment.
 */
#include "api/client.hpp"

#include "base/net.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/locale.hpp"
#include "platform/system.hpp"

namespace tarnlink::api {

namespace {

// The client secret the program ships with; TARNLINK_CLIENT_SECRET replaces it.
constexpr std::string_view kBuiltinClientSecret = "5f05a3724a5104c4e4c8e3fe9c457543";

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// A value that can stand in a header line as it is: visible ASCII only.
bool is_header_safe(std::string_view v) {
  // An empty value is refused too, so an empty secret or token never reaches a header.
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-encodes a query value so that it stays one value.
std::string query_value(std::string_view v) {
  // Each byte is encoded on its own, including each byte of a UTF-8 sequence. A space becomes
  // "%20", '&' becomes "%26" and '/' becomes "%2F".
  std::string out;
  for (unsigned char c : v) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool is_host_label(std::string_view label) {
  // Keeps host-name label rules: 1 to 63 characters of letters, digits and '-', with no hyphen at
  // either end.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (unsigned char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string pretty_json(const nlohmann::ordered_json& j) {
  // Indents by two spaces and leaves non-ASCII characters unescaped. Invalid UTF-8 is replaced
  // rather than throwing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// The doubled braces are fmt's escape for literal braces.
void append_debug(std::string& out, const ApiError& e) { out += fmt::format("Unauthorized {{ status: {} }}", e.status); }

ApiSettings ApiSettings::from_env() {
  ApiSettings s;
  // A variable that is set but empty is kept as an empty secret. It then fails the header check on
  // every request instead of falling back to the built-in value.
  s.client_secret = platform::get_env("TARNLINK_CLIENT_SECRET").value_or(std::string(kBuiltinClientSecret));
  if (auto ca = platform::get_env("TARNLINK_API_CA_FILE"); ca && !ca->empty()) s.extra_ca_file = platform::path_from_utf8(*ca);
  return s;
}

std::string configured_api_url() {
  if (auto url = platform::get_env("TARNLINK_API_URL"); url && !url->empty()) return *url;
  return std::string(kBuiltinApiUrl);
}

Result<void> check_server_host(std::string_view host) {
  auto refuse = [&] {
    return failf("refusing server host {}: not a plain host name or IPv4 address", debug_string(host));
  };
  // 253 is the longest host name allowed. Splitting on '.' yields empty labels for "a..b" or a
  // trailing dot, and is_host_label refuses those.
  if (host.empty() || host.size() > 253) return refuse();
  if (net::Ipv4Addr::parse(host)) return {};
  std::string_view rest = host;
  bool all_numeric = true;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (!is_host_label(label)) return refuse();
    if (label.find_first_not_of("0123456789") != std::string_view::npos) all_numeric = false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // A dotted text of digits that is not an IPv4 address would be read as
  // one in some other form (octal, short forms) by resolvers.
  if (all_numeric) return refuse();
  return {};
}

ApiClient::ApiClient(std::string base_url, std::chrono::milliseconds timeout)
    : ApiClient(std::move(base_url), timeout, ApiSettings::from_env()) {}

ApiClient::ApiClient(std::string base_url, std::chrono::milliseconds timeout, ApiSettings settings)
    : ApiClient(std::move(base_url), timeout, std::move(settings), ProxySettings::from_env()) {}

ApiClient::ApiClient(std::string base_url, std::chrono::milliseconds timeout, ApiSettings settings,
                     ProxySettings proxy)
    : base_url_(std::move(base_url)), settings_(std::move(settings)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  // The timeout and the extra CA file are passed to the agent. The agent itself gets the proxy
  // settings.
  HttpOptions options;
  options.timeout = timeout;
  options.extra_ca_file = settings_.extra_ca_file;
  agent_ = std::make_unique<HttpAgent>(std::move(options), std::move(proxy));
}

Error map_request_error(std::string context, Error error) {
  // Only a 401 or 403 status is replaced, by the typed ApiError alone. Any other error keeps its
  // cause and gains the context.
  if (const auto* st = error.as<HttpStatusError>(); st && (st->status == 401 || st->status == 403)) {
    return std::move(Error::typed(ApiError::unauthorized(st->status))).context(std::move(context));
  }
  return std::move(error).context(std::move(context));
}

template <typename T>
Result<T> ApiClient::request(std::string_view method, const std::string& path, std::vector<HttpHeader> extra,
                             std::optional<std::string> body, Result<T> (*read)(JsonReader&)) {
  std::string context = fmt::format("{} {}", method, path);
  // The secret is checked on each request, so a bad setting fails before anything is sent.
  if (!is_header_safe(settings_.client_secret)) {
    return fail(Error::msg("the client secret setting is not a valid header value").context(context));
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_url_ + path;
  req.headers.push_back({"x-client-secret", settings_.client_secret, true});
  for (auto& h : extra) req.headers.push_back(std::move(h));
  if (body) {
    req.body = std::move(body);
    req.content_type = std::string(kJsonContentType);
  }

  auto stream = agent_->send(req);
  if (!stream) return fail(map_request_error(std::move(context), std::move(stream.error())));

  JsonReader reader(**stream);
  auto value = read(reader);
  // finish runs only after a successful read, and the first failure of the two is the one kept.
  Result<void> end = value ? reader.finish() : Result<void>();
  if (value && end) return value;
  Error err = value ? std::move(end.error()) : std::move(value.error());
  // A failure of the stream itself, other than an oversized body, is a request failure and gets
  // the 401 or 403 mapping. Anything else is reported as a JSON decoding error.
  if (reader.source_failed() && err.as<BodyTooLarge>() == nullptr) {
    return fail(map_request_error(std::move(context), std::move(err)));
  }
  return fail(Error::fmt("json: {}", err.message()).context(fmt::format("decoding {} {} response", method, path)));
}

Result<std::string> ApiClient::auth_anonymous(std::string_view user_id, std::string_view device_token) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["userId"] = std::string(user_id);
  body["deviceToken"] = std::string(device_token);
  auto reply = TL_TRY(request<AnonymousAuthResponse>("POST", "/auth", {}, pretty_json(body), read_auth_response));
  return std::move(reply.access_token);
}

Result<std::vector<Server>> ApiClient::list_servers(std::string_view os, std::string_view locale) {
  // Both values are percent-encoded, so an '&' or '=' in them cannot add query parameters.
  std::string path = fmt::format("/cluster?os={}&locale={}", query_value(os), query_value(locale));
  return request<std::vector<Server>>("GET", path, {}, std::nullopt, read_server_list);
}

Result<CertificateDto> ApiClient::provision(std::string_view host, Protocol protocol, std::string_view token) {
  TL_TRY(check_server_host(host));
  // The host goes into the path unescaped, which is acceptable only because check_server_host
  // passed it above.
  std::string path = fmt::format("/provision/{}?type=shared&protocol={}", host, json_name(protocol));
  // The error's context names the path but never the token.
  if (!is_header_safe(token)) {
    return fail(Error::msg("the bearer token is not a valid header value").context(fmt::format("POST {}", path)));
  }
  std::vector<HttpHeader> extra{{"Authorization", fmt::format("Bearer {}", token), true}};
  // The body is the empty JSON object "{}".
  auto cert = TL_TRY(request<CertificateDto>("POST", path, std::move(extra), pretty_json(nlohmann::ordered_json::object()),
                                             read_certificate));
  // A certificate made of whitespace only counts as empty.
  if (text::trim(cert.cert).empty()) return fail("provision returned empty cert");
  return cert;
}

ApiClient default_api_client() { return ApiClient(configured_api_url(), kDefaultTimeout); }

std::string language_from(const std::vector<std::string>& preferred) {
  if (preferred.empty()) return "en";
  std::string_view name = preferred.front();
  // With no '_' or '-', the whole name is taken. For example, "pt-BR" and "pt_BR" both give "pt",
  // and "en" stays "en".
  std::string_view lang = name.substr(0, name.find_first_of("_-"));
  // Only a plain language tag goes into the request.
  if (lang.empty() || lang.size() > 8) return "en";
  for (unsigned char c : lang) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "en";
  }
  return std::string(lang);
}

std::string system_language() { return language_from(platform::preferred_ui_languages()); }

}  // namespace tarnlink::api
