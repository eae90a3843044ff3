#include "openvpn/tls.hpp"

#include "openvpn/pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

namespace tarnlink::openvpn {

namespace {

constexpr std::size_t kPlaintextStep = 8192;

// The text of OpenSSL's queued errors (the oldest first), emptying the
// queue; `fallback` when nothing is queued.
std::string openssl_errors(std::string_view fallback) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    if (!text.empty()) text += "; ";
    text += buf.data();
  }
  return text.empty() ? std::string(fallback) : text;
}

// Keeps OpenSSL from ever asking for a passphrase on the console.
int no_passphrase(char*, int, int, void*) { return -1; }

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate of a PEM text, in order; at least one.
Result<std::vector<X509Ptr>> read_certificates(const std::string& pem) {
  const auto ders = TL_TRY(load_certificates_pem(pem));
  std::vector<X509Ptr> certs;
  for (const auto& der : ders) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail(openssl_errors("cannot decode a certificate"));
    certs.push_back(std::move(cert));
  }
  return certs;
}

int session_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool has_server_auth_eku(X509* cert) {
  // Without the extension OpenSSL reports every usage: look for it first.
  if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return false;
  return (X509_get_extended_key_usage(cert) & XKU_SSL_SERVER) != 0;
}

}  // namespace

struct TlsSession::State {
  std::shared_ptr<const TlsClientConfig> config;
  SSL* ssl = nullptr;
  BIO* network_in = nullptr;   // records from the server, read by SSL
  BIO* network_out = nullptr;  // records for the server, written by SSL
  // Why the server certificate was refused, if it was.
  std::string verify_error;

  ~State() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
};

namespace {

// The server-certificate check. OpenSSL has built and checked the chain
// against the profile's CA certificates (partial chains allowed, the TLS
// server purpose, which refuses an extended key usage without server
// authentication); here the failure text is kept, a CA certificate is
// refused as the end entity, and a required server EKU is checked on it.
int verify_server_certificate(int preverify_ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* state = ssl ? static_cast<TlsSession::State*>(SSL_get_ex_data(ssl, session_index())) : nullptr;
  if (!state) return 0;
  if (!preverify_ok) {
    if (state->verify_error.empty()) {
      const int err = X509_STORE_CTX_get_error(store);
      state->verify_error = fmt::format("the server certificate does not chain to the configured CA: {}",
                                        X509_verify_cert_error_string(err));
    }
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* leaf = X509_STORE_CTX_get_current_cert(store);
  // A CA certificate issues certificates; it never stands for a server,
  // whatever usages it lists.
  if (!leaf || (X509_get_extension_flags(leaf) & EXFLAG_CA)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_CA);
    state->verify_error = "the server certificate is a CA certificate (CA:TRUE), not an end-entity certificate";
    return 0;
  }
  if (state->config->require_server_eku()) {
    if (!has_server_auth_eku(leaf)) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
      state->verify_error = fmt::format(
          "the server certificate does not chain to the configured CA: {} (no TLS server extended key usage)",
          X509_verify_cert_error_string(X509_V_ERR_INVALID_PURPOSE));
      return 0;
    }
  }
  return 1;
}

Error tls_error(TlsSession::State& state, int ret, std::string_view context) {
  std::string cause;
  if (!state.verify_error.empty()) {
    cause = state.verify_error;
    ERR_clear_error();
  } else {
    const int code = SSL_get_error(state.ssl, ret);
    cause = openssl_errors(code == SSL_ERROR_ZERO_RETURN ? "the server closed the TLS session"
                                                         : fmt::format("TLS failure {}", code));
  }
  return Error::msg(std::move(cause)).context(std::string(context));
}

}  // namespace

TlsClientConfig::~TlsClientConfig() {
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const OpenVpnProfile& profile) {
  if (!profile.ca) return fail("the OpenVPN configuration has no <ca> block");
  auto roots = TL_TRY_CTX(read_certificates(*profile.ca), "reading the configured CA");

  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->require_server_eku_ = profile.require_server_eku;
  ERR_clear_error();
  config->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!config->ctx_) return fail(Error::msg(openssl_errors("cannot create the TLS context")));
  SSL_CTX* ctx = config->ctx_;

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& root : roots) {
    if (!X509_STORE_add_cert(store, root.get()))
      return fail(Error::msg(openssl_errors("cannot add the certificate"))
                      .context("the configured CA is not usable as a trust anchor"));
  }
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_server_certificate);
  // A key changes by a new negotiation under a new key id, never by a TLS
  // renegotiation inside one; a server's request is answered with an alert.
  // The decrypted records (the PUSH_REPLY with its auth token) are wiped
  // once read, not left in the record buffer OpenSSL frees.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT);

  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) || !SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION))
    return fail(Error::msg(openssl_errors("cannot set the versions")).context("selecting TLS protocol versions"));
  SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);

  if (profile.cert && profile.key) {
    auto chain = TL_TRY_CTX(read_certificates(*profile.cert), "reading the client certificate");
    const PrivateKey key = TL_TRY_CTX(load_private_key_pem(*profile.key), "reading the client key");
    ERR_clear_error();
    bool installed = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1;
    for (std::size_t i = 1; installed && i < chain.size(); ++i)
      installed = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
    installed = installed && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (!installed)
      return fail(
          Error::msg(openssl_errors("cannot install the certificate")).context("installing the client certificate"));
    config->has_client_certificate_ = true;
  }
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

TlsSession::TlsSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsSession::TlsSession(TlsSession&&) noexcept = default;
TlsSession& TlsSession::operator=(TlsSession&&) noexcept = default;
TlsSession::~TlsSession() = default;

Result<TlsSession> start_tls_session(std::shared_ptr<const TlsClientConfig> config) {
  const char* context = "starting the control-channel TLS session";
  auto state = std::make_unique<TlsSession::State>();
  state->config = std::move(config);
  ERR_clear_error();
  state->ssl = SSL_new(state->config->ctx_);
  if (!state->ssl) return fail(Error::msg(openssl_errors("cannot create the TLS session")).context(context));
  state->network_in = BIO_new(BIO_s_mem());
  state->network_out = BIO_new(BIO_s_mem());
  if (!state->network_in || !state->network_out) {
    BIO_free(state->network_in);
    BIO_free(state->network_out);
    return fail(Error::msg("cannot create the TLS buffers").context(context));
  }
  // At end of data the server's records are merely not here yet.
  BIO_set_mem_eof_return(state->network_in, -1);
  SSL_set_bio(state->ssl, state->network_in, state->network_out);
  SSL_set_connect_state(state->ssl);
  if (!SSL_set_ex_data(state->ssl, session_index(), state.get()) ||
      !SSL_set_tlsext_host_name(state->ssl, kTlsPlaceholderServerName))
    return fail(Error::msg(openssl_errors("cannot set up the TLS session")).context(context));
  TlsSession session(std::move(state));
  // Writes the client hello.
  const int r = SSL_do_handshake(session.state_->ssl);
  if (r <= 0 && SSL_get_error(session.state_->ssl, r) != SSL_ERROR_WANT_READ)
    return fail(tls_error(*session.state_, r, context));
  return session;
}

Result<void> feed_tls_records(TlsSession& session, Bytes received) {
  auto& s = *session.state_;
  ERR_clear_error();
  if (!received.empty() &&
      BIO_write(s.network_in, received.data(), static_cast<int>(received.size())) != static_cast<int>(received.size()))
    return fail(Error::msg(openssl_errors("cannot buffer the records")).context("feeding the TLS session"));
  if (SSL_is_init_finished(s.ssl)) return {};  // records after the handshake are read with the plaintext
  const int r = SSL_do_handshake(s.ssl);
  if (r <= 0 && SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ) return fail(tls_error(s, r, "processing TLS records"));
  return {};
}

Result<crypto::SecretBytes> read_control_plaintext(TlsSession& session) {
  auto& s = *session.state_;
  crypto::SecretBytes out;
  ERR_clear_error();
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + kPlaintextStep);
    std::size_t n = 0;
    const int r = SSL_read_ex(s.ssl, out.data() + at, kPlaintextStep, &n);
    out.resize(at + n);
    if (r == 1 && n > 0) continue;
    if (r == 1) break;
    const int code = SSL_get_error(s.ssl, 0);
    if (code == SSL_ERROR_WANT_READ) break;
    if (code == SSL_ERROR_ZERO_RETURN) {
      // What came before the server's close_notify is handed over first; the
      // next read reports the close.
      if (!out.empty()) break;
      return fail(Error::msg("the server closed the control channel").context("reading control plaintext"));
    }
    return fail(tls_error(s, 0, "reading control plaintext"));
  }
  // TLS answers a key update the server asked for only with the next write
  // of plaintext, which may be long in coming: answer it now.
  if (const int pending = SSL_get_key_update_type(s.ssl); pending != SSL_KEY_UPDATE_NONE) {
    if (SSL_key_update(s.ssl, pending) != 1 || SSL_do_handshake(s.ssl) != 1)
      return fail(tls_error(s, 0, "answering the server's key update"));
  }
  return out;
}

Result<void> write_control_plaintext(TlsSession& session, Bytes plaintext) {
  auto& s = *session.state_;
  ERR_clear_error();
  std::size_t written = 0;
  if (!plaintext.empty() && SSL_write_ex(s.ssl, plaintext.data(), plaintext.size(), &written) != 1)
    return fail(tls_error(s, 0, "writing control plaintext"));
  return {};
}

Result<std::vector<std::uint8_t>> drain_tls_output(TlsSession& session) {
  auto& s = *session.state_;
  std::vector<std::uint8_t> out(BIO_ctrl_pending(s.network_out));
  if (!out.empty() && BIO_read(s.network_out, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    return fail(Error::msg("cannot take the TLS records").context("draining the TLS session"));
  return out;
}

std::string describe_tls_session(const TlsSession& session) {
  const auto& s = *session.state_;
  if (!SSL_is_init_finished(s.ssl)) return "unknown / unknown";
  const SSL_CIPHER* cipher = SSL_get_current_cipher(s.ssl);
  return fmt::format("{} / {}", SSL_get_version(s.ssl), cipher ? SSL_CIPHER_get_name(cipher) : "unknown");
}

bool tls_handshake_complete(const TlsSession& session) { return SSL_is_init_finished(session.state_->ssl) == 1; }

}  // namespace tarnlink::openvpn
