/*
 * Sends HTTPS requests through libcurl, one transfer at a time per agent, over a single multi
 * handle and a single easy handle that `Impl` keeps for the agent's whole life. `send` runs each
 * hop through `start_hop`, which detaches the previous transfer, resets the easy handle and sets
 * every option again. It then drives the transfer with `pump` until `on_header` has seen the end
 * of a final reply's headers, and follows redirects itself. `on_header` and `on_body` write into
 * the per-transfer fields of `Impl`. The returned `Body` borrows that same `Impl`, so the next
 * `send`, or the `Body`'s destruction, ends the previous transfer.
 */
#include "api/http.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "api/curl_library.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "platform/trust.hpp"

namespace tarnlink::api {

namespace {

// `send` checks this count before following a redirect, so at most 10 are followed and the 11th
// 3xx reply fails.
constexpr int kMaxRedirects = 10;

// Parsed parts of a URL, through libcurl's own URL parser.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Copies libcurl's string and frees libcurl's copy through the table. Nothing when the part is
// absent or cannot be read.
std::optional<std::string> url_part(const CurlLibrary& c, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (c.url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  c.free(out);
  return s;
}

// Nothing when the URL does not parse, or libcurl cannot be loaded (the
// request that follows then says why).
std::optional<UrlParts> parse_url(const std::string& url, unsigned flags = 0) {
  // Going through `curl_library()` also makes sure the global initialisation has run before the
  // URL API is used.
  auto lib = curl_library();
  if (!lib) return std::nullopt;
  const CurlLibrary& c = **lib;
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK) {
    auto scheme = url_part(c, u, CURLUPART_SCHEME);
    auto host = url_part(c, u, CURLUPART_HOST);
    auto port = url_part(c, u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && !host->empty()) out = UrlParts{text::to_lower_ascii(*scheme), text::to_lower_ascii(*host),
                                                         port.value_or("")};
  }
  // The handle is released on every path once `url()` has succeeded.
  c.url_cleanup(u);
  return out;
}

// The absolute URL a Location value names, relative to `base`.
std::optional<std::string> resolve_location(const CurlLibrary& c, const std::string& base,
                                            const std::string& location) {
  CURLU* u = c.url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (c.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      c.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    out = url_part(c, u, CURLUPART_URL);
  }
  c.url_cleanup(u);
  return out;
}

// Prepares libcurl's error text for a message: it goes through `text::lower_initial`, then loses
// any trailing newlines, carriage returns and spaces.
std::string lower_first(std::string s) {
  s = text::lower_initial(s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Letters, digits and the punctuation that HTTP allows in a token.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// libcurl decodes every coding it was built with, asked for or not, in
// either header, and its brotli and zstd decoders keep the plain text in
// memory that is never wiped.
std::optional<std::string> refused_reply_coding(std::string_view value, bool transfer) {
  // Splits the header value on commas and trims each item. For example, "gzip, br" passes gzip and
  // stops at "br". Empty items, as in ", gzip", are skipped.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view coding = text::trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // "chunked" is framing, so it is accepted only from Transfer-Encoding. In Content-Encoding it
    // is refused like any other coding.
    if (coding.empty() || text::iequals_ascii(coding, "gzip") || text::iequals_ascii(coding, "x-gzip") ||
        text::iequals_ascii(coding, "identity") || (transfer && text::iequals_ascii(coding, "chunked")))
      continue;
    // The server's text, shown as at most 32 token characters.
    std::string shown;
    // Bytes that are not token characters become '?', so quotes or control characters from the
    // server cannot reshape the message. A 40-byte coding shows its first 32 characters and then
    // "...".
    for (unsigned char c : coding.substr(0, 32)) shown.push_back(is_token_char(c) ? static_cast<char>(c) : '?');
    if (coding.size() > 32) shown += "...";
    return fmt::format("reply {} encoding \"{}\" refused (only gzip and identity are accepted)",
                       transfer ? "transfer" : "content", shown);
  }
  // Every named coding is accepted, and so is an empty or all-blank value.
  return std::nullopt;
}

namespace {

// Every connection's TLS context: a decrypted record is wiped once it has
// been read (a reply may carry secrets), and the extra trust anchors, if
// any, are added. Their file is read through the platform layer (a path in
// any script on every system) and its certificates parsed from memory.
CURLcode prepare_tls(CURL*, void* ssl_ctx, void* param) {
  // SSL_OP_CLEANSE_PLAINTEXT makes OpenSSL clear its copy of decrypted application data once the
  // application has read it.
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
  // `param` is the address of `options.extra_ca_file` that `start_hop` registers. It lives in
  // `Impl`, so it outlives every handshake. When no file is set, only the wiping option is
  // applied.
  const auto* path = static_cast<const std::optional<std::filesystem::path>*>(param);
  if (!*path) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto pem = platform::read_file(**path);
  // An unreadable file fails the handshake rather than letting it go on without the extra anchors.
  if (store == nullptr || !pem) return CURLE_SSL_CACERT_BADFILE;
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return CURLE_OUT_OF_MEMORY;
  int added = 0;
  // Reads certificates until the PEM data runs out. The store takes its own reference on a
  // certificate it adds, so each one is freed here whether or not it was added.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The final PEM read leaves an end-of-data error on OpenSSL's queue. Clearing it keeps that
  // error from being reported by a later, unrelated OpenSSL call.
  ERR_clear_error();
  // A file that yields no certificate the store accepts counts as a bad file.
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

std::optional<std::string> url_host(const std::string& url) {
  auto parts = parse_url(url);
  if (!parts) return std::nullopt;
  return parts->host;
}

bool is_valid_proxy_url(std::string_view text) {
  // Blank text never counts. CURLU_DEFAULT_SCHEME lets "host:port" parse with libcurl's default
  // scheme, which is in the list below. CURLU_NON_SUPPORT_SCHEME lets schemes this libcurl build
  // does not handle still parse, so the check below decides.
  if (text::trim(text).empty()) return false;
  auto parts = parse_url(std::string(text), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!parts) return false;
  static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  return std::find(std::begin(kSchemes), std::end(kSchemes), parts->scheme) != std::end(kSchemes);
}

ProxySettings ProxySettings::from_env() {
  ProxySettings s;
  // The first variable, in this order, that is set and holds a valid proxy URL wins. An invalid
  // value is passed over, and the next name is tried.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto v = platform::get_env(name);
    if (v && is_valid_proxy_url(*v)) {
      s.proxy = *v;
      break;
    }
  }
  // NO_PROXY is looked at first, then no_proxy. When neither is set the list is empty.
  auto no_proxy = platform::get_env("NO_PROXY");
  if (!no_proxy) no_proxy = platform::get_env("no_proxy");
  s.no_proxy = no_proxy.value_or("");
  return s;
}

// The state of one agent. Its one easy handle serves every hop of every request, and a `Body`
// reads through a reference to it.
struct HttpAgent::Impl {
  // Null when libcurl could not be loaded; `unavailable` says why.
  const CurlLibrary* curl = nullptr;
  std::optional<Error> unavailable;
  HttpOptions options;
  ProxySettings proxy;
  std::string user_agent;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Whether `easy` is currently added to `multi`. `detach` removes it only when this is true.
  bool attached = false;
  // Owned here, built per hop by `start_hop` and freed by `detach`.
  curl_slist* header_list = nullptr;
  // Kept as a member because CURLOPT_POSTFIELDS does not copy the data: it must stay in place
  // until the transfer ends.
  std::string post_body;
  // libcurl writes its detailed error text here during a transfer. `start_hop` empties it before
  // each hop.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The transfer in progress.
  long status = 0;
  // Set only when the blank line ends the headers of a reply whose status is 200 or more, or of a
  // reply with no readable status.
  bool headers_done = false;
  std::string location;
  // Why the reply's coding was refused, if it was.
  std::optional<std::string> refused_coding;
  // Body bytes not yet read: a reply may carry secrets, so the storage is
  // wiped whenever it is let go (swapped with the reader's buffer, grown
  // or freed).
  crypto::SecretString pending;
  // Every body byte of this hop, including those already handed to the reader. This is what
  // `max_body` is measured against.
  uint64_t body_total = 0;
  // Stays set once the limit is crossed, so every later read fails too.
  bool limit_hit = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The library's handles for this agent's requests.
  void start(const CurlLibrary& c) {
    // The user agent is "libcurl/" followed by the running library's version. `multi` or `easy`
    // may come back null, and `send` checks for that.
    curl = &c;
    user_agent = fmt::format("libcurl/{}", c.version_info(CURLVERSION_NOW)->version);
    multi = c.multi_init();
    easy = c.easy_init();
  }

  ~Impl() {
    // The handle leaves the multi handle before either is cleaned up. When the library was
    // unavailable, nothing is attached and both handles are null, so `curl` is never used.
    detach();
    if (easy != nullptr) curl->easy_cleanup(easy);
    if (multi != nullptr) curl->multi_cleanup(multi);
  }

  // Called before each hop, on each failure in `send` and when a `Body` dies. It may run
  // repeatedly, since each step checks or clears its own state.
  void detach() {
    if (attached) {
      curl->multi_remove_handle(multi, easy);
      attached = false;
    }
    if (header_list != nullptr) {
      curl->slist_free_all(header_list);
      header_list = nullptr;
    }
    pending.clear();
  }

  // libcurl calls this once per header line, including the status line and the blank line that
  // ends a header block. Returning anything but `n` aborts the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new reply (an interim one, or the next after a redirect).
      self->status = 0;
      self->location.clear();
      self->refused_coding.reset();
      self->headers_done = false;
      // Takes the three characters after the first space: "HTTP/1.1 301 Moved" gives 301, and
      // "HTTP/2 200" gives 200. An unreadable code leaves the status at 0.
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto code = text::parse_u64_decimal(line.substr(sp + 1, 3));
        if (code) self->status = static_cast<long>(*code);
      }
    } else if (text::trim(line).empty()) {
      // An interim reply such as 100 does not end the headers; its successor's status line resets
      // the state. Status 0 is treated as final, so `pump` still stops.
      if (self->status >= 200 || self->status == 0) self->headers_done = true;
    } else if (line.size() > 9 && text::iequals_ascii(line.substr(0, 9), "location:")) {
      self->location = std::string(text::trim(line.substr(9)));
    } else if (line.size() > 17 && text::iequals_ascii(line.substr(0, 17), "content-encoding:")) {
      self->refused_coding = refused_reply_coding(line.substr(17), false);
    } else if (line.size() > 18 && text::iequals_ascii(line.substr(0, 18), "transfer-encoding:")) {
      self->refused_coding = refused_reply_coding(line.substr(18), true);
    }
    // Ends the transfer before any of the body is decoded.
    if (self->refused_coding) return 0;
    return n;
  }

  // libcurl has already decoded gzip when it calls this, so the limit counts decoded bytes. With
  // the default limit, a chunk that brings the total to 10485761 sets `limit_hit` and is not
  // stored.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    size_t n = size * count;
    self->body_total += n;
    if (self->body_total > self->options.max_body) {
      self->limit_hit = true;
      return 0;  // aborts the transfer
    }
    self->pending.append(data, n);
    return n;
  }

  // A time-out always reads "timeout: global", the same text `start_hop` uses when no time is
  // left. Otherwise libcurl's detailed error text is preferred to the generic text for the code.
  Error curl_error(CURLcode code) const {
    if (code == CURLE_OPERATION_TIMEDOUT) return Error::msg("timeout: global");
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl->easy_strerror(code));
    return Error::msg(lower_first(text));
  }

  // Drains every queued message, but only this agent's easy handle finishing counts.
  void collect_done() {
    int queued = 0;
    while (CURLMsg* m = curl->multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Drives the transfer until `ready()` holds or it has ended.
  template <typename Pred>
  Result<void> pump(Pred ready) {
    // `ready()` is tested right after `perform`, so no time is spent waiting when data has already
    // arrived. `poll` waits at most 100 ms. The time-out itself comes from CURLOPT_TIMEOUT_MS, not
    // from this loop.
    while (!ready() && !done) {
      int running = 0;
      CURLMcode mc = curl->multi_perform(multi, &running);
      if (mc != CURLM_OK) return failf("https client: {}", curl->multi_strerror(mc));
      collect_done();
      if (ready() || done) break;
      mc = curl->multi_poll(multi, nullptr, 0, 100, nullptr);
      if (mc != CURLM_OK) return failf("https client: {}", curl->multi_strerror(mc));
    }
    return {};
  }

  Result<void> start_hop(const std::string& url, const std::string& method, const std::optional<std::string>& body,
                         const HttpRequest& req, bool same_host, Duration deadline) {
    // The previous transfer, which may still be attached to a `Body`, is ended before the reset.
    // The reset then drops every option of the earlier hop, such as POST or CUSTOMREQUEST.
    detach();
    curl->easy_reset(easy);
    status = 0;
    headers_done = false;
    location.clear();
    refused_coding.reset();
    body_total = 0;
    limit_hit = false;
    done = false;
    result = CURLE_OK;
    errbuf[0] = '\0';

    // Every hop of one `send` shares a single deadline. With 20000 ms and a first hop that took
    // 7000 ms, the second hop gets about 13000 ms.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SystemClock{}.monotonic());
    if (remaining.count() <= 0) return fail("timeout: global");

    curl->easy_setopt(easy, CURLOPT_URL, url.c_str());
    // https is the only protocol, for the request and for any redirect.
    curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl->easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are followed by `send`, which checks each target's scheme, drops host-bound
    // headers and changes the method.
    curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl->easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl->easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (platform::tls_trust_roots() == platform::TrustRoots::SystemStore)
      curl->easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    // Only a libcurl over OpenSSL hands its contexts over: over another TLS
    // library nothing would wipe the decrypted records.
    if (curl->easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, prepare_tls) != CURLE_OK) {
      // The TLS library name may be null in a build without TLS.
      const char* tls = curl->version_info(CURLVERSION_NOW)->ssl_version;
      return failf("https client: libcurl over {} gives no access to its TLS context, so replies could not be "
                   "wiped (a libcurl over OpenSSL is needed)",
                   tls != nullptr ? tls : "no TLS library");
    }
    // The address of the options member stays valid for the agent's whole life, which the callback
    // needs.
    curl->easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
    curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl->easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
    // An empty proxy string turns proxies off, including libcurl's own reading of proxy variables,
    // so only `ProxySettings` decides.
    curl->easy_setopt(easy, CURLOPT_PROXY, proxy.proxy ? proxy.proxy->c_str() : "");
    curl->easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // Without this, a proxy's CONNECT reply (status 200, then a blank line) would set
    // `headers_done` before the server had answered.
    curl->easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl->easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl->easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

    // Headers bound to the host are dropped on any hop whose scheme, host or port differs from the
    // original URL.
    for (const auto& h : req.headers) {
      if (h.host_bound && !same_host) continue;
      header_list = curl->slist_append(header_list, fmt::format("{}: {}", h.name, h.value).c_str());
    }
    // "Expect:" with no value stops libcurl from adding "Expect: 100-continue". The explicit size
    // sends the whole body, even one holding NUL bytes.
    if (method == "POST") {
      post_body = body.value_or("");
      if (!req.content_type.empty())
        header_list = curl->slist_append(header_list, fmt::format("Content-Type: {}", req.content_type).c_str());
      header_list = curl->slist_append(header_list, "Expect:");
      curl->easy_setopt(easy, CURLOPT_POST, 1L);
      curl->easy_setopt(easy, CURLOPT_POSTFIELDS, post_body.c_str());
      curl->easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body.size()));
    } else {
      // Any other method, for example "DELETE", goes out as a GET-shaped request carrying that
      // verb.
      curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl->easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A null list adds no headers.
    curl->easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (curl->multi_add_handle(multi, easy) != CURLM_OK) return fail("https client: cannot start the request");
    attached = true;
    return {};
  }
};

// The proxy settings come from the environment at construction time.
HttpAgent::HttpAgent(HttpOptions options) : HttpAgent(std::move(options), ProxySettings::from_env()) {}

HttpAgent::HttpAgent(HttpOptions options, ProxySettings proxy) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->proxy = std::move(proxy);
  auto lib = curl_library();
  // The failure is kept, and every `send` reports it.
  if (!lib) {
    impl_->unavailable = std::move(lib).error();
    return;
  }
  impl_->start(**lib);
}

// The caller's table is used as given: nothing here initialises it.
HttpAgent::HttpAgent(HttpOptions options, ProxySettings proxy, const CurlLibrary& curl)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->proxy = std::move(proxy);
  impl_->start(curl);
}

HttpAgent::~HttpAgent() = default;

Result<std::unique_ptr<HttpAgent::Body>> HttpAgent::send(const HttpRequest& request) {
  Impl& s = *impl_;
  // The kept error is returned on every call, with "https client" as its context.
  if (s.unavailable) return fail(Error(*s.unavailable).context("https client"));
  if (s.multi == nullptr || s.easy == nullptr) return fail("https client: cannot be initialised");
  // One deadline covers all hops, from resolution to the final headers, and `start_hop` measures
  // each hop against it.
  auto deadline = SystemClock{}.monotonic() + s.options.timeout;
  // When the original URL does not parse, no hop counts as the same host, so host-bound headers
  // are never sent.
  auto origin = parse_url(request.url);

  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  for (int redirects = 0;; ++redirects) {
    auto here = parse_url(url);
    bool same_host = origin && here && here->scheme == origin->scheme && here->host == origin->host &&
                     here->port == origin->port;
    TL_TRY(s.start_hop(url, method, body, request, same_host, deadline));
    // Pumps until the headers of the final reply are complete.
    TL_TRY(s.pump([&] { return s.headers_done; }));
    // A reply with status 404 and Content-Encoding br fails as `HttpStatusError` 404, while a 200
    // with br fails with the coding message.
    if (!s.headers_done && s.refused_coding) {
      // A status of 400 or more is the error whatever the body's coding:
      // that body is never read.
      long status = s.status;
      std::string why = *s.refused_coding;
      s.detach();
      if (status >= 400) return fail(Error::typed(HttpStatusError{static_cast<uint16_t>(status)}));
      return fail(std::move(why));
    }
    if (!s.headers_done) {
      // The transfer ended before a reply arrived.
      CURLcode code = s.done ? s.result : CURLE_GOT_NOTHING;
      s.detach();
      if (code == CURLE_OK) return fail("https client: no reply");
      return fail(s.curl_error(code));
    }
    long status = s.status;
    // A 3xx reply without Location, such as 304, is not a redirect and is returned as the final
    // reply.
    if (status >= 300 && status < 400 && !s.location.empty()) {
      std::string location = s.location;
      s.detach();
      // The check comes after `detach`, so the refused hop is already ended.
      if (redirects >= kMaxRedirects) return failf("too many redirects (more than {})", kMaxRedirects);
      auto next = resolve_location(*s.curl, url, location);
      if (!next) return fail("redirect to an invalid url");
      auto parts = parse_url(*next);
      // The scheme is checked here as well, so a redirect to http fails with this message rather
      // than a libcurl protocol error.
      if (!parts || parts->scheme != "https") return fail("redirect to a url that is not https refused");
      // A 303 always becomes a GET without a body, and so does a 301 or 302 after a POST. A 307 or
      // 308 keeps the method and the body.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      url = *next;
      continue;
    }
    // The body of an error reply is never read.
    if (status >= 400) {
      s.detach();
      return fail(Error::typed(HttpStatusError{static_cast<uint16_t>(status)}));
    }
    // The transfer stays attached, with any body bytes already received in `pending`, and the
    // `Body` reads the rest.
    return std::make_unique<Body>(s);
  }
}

// Removes the handle and wipes whatever body bytes were left unread.
HttpAgent::Body::~Body() { impl_.detach(); }

Result<bool> HttpAgent::Body::read_more(crypto::SecretString& out) {
  Impl& s = impl_;
  out.clear();
  // Once the limit is hit, every later call fails the same way.
  if (s.limit_hit) return fail(Error::typed(BodyTooLarge{s.options.max_body}));
  TL_TRY(s.pump([&] { return !s.pending.empty() || s.limit_hit; }));
  if (s.limit_hit) return fail(Error::typed(BodyTooLarge{s.options.max_body}));
  if (!s.pending.empty()) {
    // The swap hands over the received bytes and gives `pending` the caller's emptied storage.
    out.swap(s.pending);
    return true;
  }
  // A transfer that failed after part of the body arrived reports its error only once the received
  // bytes have been read. A clean end returns false.
  if (s.done && s.result != CURLE_OK) return fail(s.curl_error(s.result));
  return false;
}

}  // namespace tarnlink::api
