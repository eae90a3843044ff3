// TLS of the OpenVPN control channel: OpenSSL driven over two memory BIOs.
//
// The session engine feeds the payloads of received P_CONTROL_V1 packets in,
// drains the records OpenSSL wants to send (to be queued as P_CONTROL_V1
// payload), and reads and writes the control plaintext. No I/O happens here.
//
// The server certificate is checked by our own rule, not by host name: it
// must chain to one of the profile's CA certificates (each of them a trust
// anchor, so an intermediate CA in the profile is enough), and its extended
// key usage must include TLS server authentication when the profile asks
// for it (`remote-cert-tls server`), or else whenever the certificate has an
// extended-key-usage extension at all. The placeholder server name is only
// sent as SNI.
//
// Functions return `Result<T>`; a refused server certificate fails with the
// verifier's text at the bottom of the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/memory.hpp"
#include "openvpn/config.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tarnlink::openvpn {

// The server name sent in the client hello; never compared with anything.
inline constexpr const char* kTlsPlaceholderServerName = "openvpn-server.invalid";

// The shared, immutable client configuration of one session.
class TlsClientConfig {
 public:
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  bool require_server_eku() const { return require_server_eku_; }
  bool has_client_certificate() const { return has_client_certificate_; }

 private:
  friend Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const OpenVpnProfile& profile);
  friend Result<class TlsSession> start_tls_session(std::shared_ptr<const TlsClientConfig> config);
  TlsClientConfig() = default;
  SSL_CTX* ctx_ = nullptr;
  bool require_server_eku_ = false;
  bool has_client_certificate_ = false;
};

// One TLS client connection (one per negotiation).
class TlsSession {
 public:
  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  struct State;

 private:
  friend Result<TlsSession> start_tls_session(std::shared_ptr<const TlsClientConfig> config);
  friend Result<void> feed_tls_records(TlsSession& session, Bytes received);
  friend Result<crypto::SecretBytes> read_control_plaintext(TlsSession& session);
  friend Result<void> write_control_plaintext(TlsSession& session, Bytes plaintext);
  friend Result<std::vector<std::uint8_t>> drain_tls_output(TlsSession& session);
  friend std::string describe_tls_session(const TlsSession& session);
  friend bool tls_handshake_complete(const TlsSession& session);
  explicit TlsSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The client configuration from the profile's CA, client certificate and
// key (both or neither are used) and its server-EKU flag.
Result<std::shared_ptr<const TlsClientConfig>> build_tls_client_config(const OpenVpnProfile& profile);

// A new connection; its client hello is ready to be drained.
Result<TlsSession> start_tls_session(std::shared_ptr<const TlsClientConfig> config);

// Gives the payload of one received P_CONTROL_V1 packet to TLS and lets it
// advance the handshake. A refused server certificate fails here with the
// check's own text.
Result<void> feed_tls_records(TlsSession& session, Bytes received);

// All plaintext decrypted so far (possibly none). Reading may make TLS
// output (an alert, a TLS 1.3 key update): drain it after every read. A
// close_notify from the server fails the read that finds nothing before it.
Result<crypto::SecretBytes> read_control_plaintext(TlsSession& session);

// Encrypts control plaintext; its records are then ready to be drained.
Result<void> write_control_plaintext(TlsSession& session, Bytes plaintext);

// Every TLS record byte waiting to be sent (possibly none).
Result<std::vector<std::uint8_t>> drain_tls_output(TlsSession& session);

// "<version> / <cipher suite>", "unknown" for each before the handshake ends.
std::string describe_tls_session(const TlsSession& session);

bool tls_handshake_complete(const TlsSession& session);

}  // namespace tarnlink::openvpn
