// Control-channel TLS against an in-process OpenSSL server over memory
// BIOs, with a PKI made at test time: the server-certificate matrix, client
// authentication, plaintext both ways and the configuration errors.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "openvpn/tls.hpp"
#include "support/test_pki.hpp"

namespace tarnlink::openvpn {
namespace {

using tarnlink::testing::Eku;
using tarnlink::testing::make_ca;
using tarnlink::testing::make_leaf;
using tarnlink::testing::TestCert;

struct Pki {
  TestCert root = make_ca("Test Root");
  TestCert other_root = make_ca("Other Root");
  TestCert intermediate = make_ca("Test Intermediate", &root);
  TestCert client = make_leaf("client", root, Eku::ClientAuth);
};

const Pki& pki() {
  static const Pki p;
  return p;
}

// An OpenSSL server on memory BIOs, presenting `leaf` (and `chain`).
class TestServer {
 public:
  TestServer(const TestCert& leaf, std::vector<TestCert> chain = {}, int max_version = TLS1_3_VERSION,
             const TestCert* client_ca = nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_use_certificate(ctx_, leaf.cert());
    for (const auto& c : chain) SSL_CTX_add1_chain_cert(ctx_, c.cert());
    SSL_CTX_use_PrivateKey(ctx_, leaf.key());
    if (client_ca) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), client_ca->cert());
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
    SSL_set_msg_callback(ssl_, on_message);
    SSL_set_msg_callback_arg(ssl_, this);
  }
  ~TestServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Takes the client's records, answers the server's.
  std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& from_client) {
    if (!from_client.empty()) BIO_write(in_, from_client.data(), static_cast<int>(from_client.size()));
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
    ERR_clear_error();
    std::vector<std::uint8_t> out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  std::string read() {
    std::string s;
    char buf[4096];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) s.append(buf, n);
    ERR_clear_error();
    return s;
  }
  void write(const std::string& s) {
    std::size_t n = 0;
    SSL_write_ex(ssl_, s.data(), s.size(), &n);
  }
  // Asks the client for a TLS renegotiation (TLS 1.2); its records.
  std::vector<std::uint8_t> renegotiate() {
    SSL_renegotiate(ssl_);
    SSL_do_handshake(ssl_);
    return exchange({});
  }
  // A TLS 1.3 key update that asks the client for one too; its records.
  std::vector<std::uint8_t> key_update() {
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(ssl_);
    return exchange({});
  }
  // Sends close_notify; its records.
  std::vector<std::uint8_t> close() {
    SSL_shutdown(ssl_);
    return exchange({});
  }
  bool done() const { return SSL_is_init_finished(ssl_); }
  // What the server read from the client: alert descriptions and the number
  // of client hellos.
  std::vector<int> alerts;
  int client_hellos = 0;
  int key_updates = 0;
  bool client_presented_certificate() const {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    X509_free(peer);
    return peer != nullptr;
  }

 private:
  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    const auto* b = static_cast<const std::uint8_t*>(buf);
    if (write_p || len < 2) return;
    if (content_type == SSL3_RT_ALERT) self->alerts.push_back(b[1]);
    if (content_type == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_CLIENT_HELLO) ++self->client_hellos;
    if (content_type == SSL3_RT_HANDSHAKE && b[0] == SSL3_MT_KEY_UPDATE) ++self->key_updates;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

OpenVpnProfile profile_with(std::string ca, bool require_eku = false) {
  OpenVpnProfile p;
  p.ca = std::move(ca);
  p.require_server_eku = require_eku;
  return p;
}

// Runs the handshake to its end; the client's error if it failed.
Result<void> handshake(TlsSession& client, TestServer& server) {
  for (int round = 0; round < 10 && !(tls_handshake_complete(client) && server.done()); ++round) {
    auto out = TL_TRY(drain_tls_output(client));
    const auto reply = server.exchange(out);
    TL_TRY(feed_tls_records(client, reply));
  }
  auto out = TL_TRY(drain_tls_output(client));
  server.exchange(out);
  if (!tls_handshake_complete(client) || !server.done()) return fail("handshake did not finish");
  return {};
}

TEST(ControlTls, ServerCertificateMatrix) {
  const auto& k = pki();
  const auto server_auth = make_leaf("any-name.example", k.root, Eku::ServerAuth);
  const auto no_eku = make_leaf("10.0.0.1", k.root, Eku::None);
  const auto client_only = make_leaf("server", k.root, Eku::ClientAuth);
  const auto both = make_leaf("server", k.root, Eku::Both);
  const auto foreign = make_leaf("server", k.other_root, Eku::ServerAuth);
  const auto via_intermediate = make_leaf("server", k.intermediate, Eku::ServerAuth);
  const auto expired = make_leaf("server", k.root, Eku::ServerAuth, -7200, -3600);
  const auto ca_as_server = make_ca("server", &k.root, Eku::ServerAuth);
  const std::string is_ca = "the server certificate is a CA certificate (CA:TRUE), not an end-entity certificate";

  struct Case {
    const char* name;
    const TestCert& leaf;
    std::vector<TestCert> chain;
    std::string ca;
    bool accepted_without_eku_rule;
    bool accepted_with_eku_rule;
    std::string refusal = "the server certificate does not chain to the configured CA: ";
  };
  const std::vector<Case> cases = {
      {"serverAuth EKU", server_auth, {}, k.root.cert_pem(), true, true},
      {"serverAuth and clientAuth", both, {}, k.root.cert_pem(), true, true},
      {"no EKU extension", no_eku, {}, k.root.cert_pem(), true, false},
      {"clientAuth only", client_only, {}, k.root.cert_pem(), false, false},
      {"another CA", foreign, {}, k.root.cert_pem(), false, false},
      {"through an intermediate", via_intermediate, {k.intermediate}, k.root.cert_pem(), true, true},
      {"the intermediate alone as CA", via_intermediate, {}, k.intermediate.cert_pem(), true, true},
      {"one of several CA blocks", foreign, {}, k.root.cert_pem() + k.other_root.cert_pem(), true, true},
      {"expired", expired, {}, k.root.cert_pem(), false, false},
      {"a CA certificate with serverAuth", ca_as_server, {}, k.root.cert_pem(), false, false, is_ca},
      {"a CA certificate that is the profile's CA", ca_as_server, {}, ca_as_server.cert_pem(), false, false, is_ca},
  };
  for (const auto& c : cases) {
    for (const bool eku_rule : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (eku_rule ? ", remote-cert-tls server" : ""));
      auto config = build_tls_client_config(profile_with(c.ca, eku_rule));
      ASSERT_TRUE(config.has_value()) << fmt::format("{:#}", config.error());
      auto client = start_tls_session(*config);
      ASSERT_TRUE(client.has_value());
      TestServer server(c.leaf, c.chain);
      const auto r = handshake(*client, server);
      const bool expected = eku_rule ? c.accepted_with_eku_rule : c.accepted_without_eku_rule;
      EXPECT_EQ(r.has_value(), expected) << (r ? "" : fmt::format("{:#}", r.error()));
      if (!r && !expected) {
        EXPECT_EQ(r.error().message(), "processing TLS records");
        EXPECT_TRUE(r.error().root_message().starts_with(c.refusal)) << r.error().root_message();
      }
    }
  }
}

TEST(ControlTls, RefusalCarriesTheVerifierText) {
  const auto& k = pki();
  auto config = *build_tls_client_config(profile_with(k.root.cert_pem(), true));
  auto client = *start_tls_session(config);
  TestServer server(make_leaf("server", k.root, Eku::None));
  const auto r = handshake(client, server);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            "processing TLS records: the server certificate does not chain to the configured CA: unsuitable "
            "certificate purpose (no TLS server extended key usage)");
  auto foreign_client = *start_tls_session(config);
  TestServer foreign(make_leaf("server", k.other_root, Eku::ServerAuth));
  EXPECT_EQ(fmt::format("{:#}", handshake(foreign_client, foreign).error()),
            "processing TLS records: the server certificate does not chain to the configured CA: unable to get local "
            "issuer certificate");
}

TEST(ControlTls, PlaintextBothWaysAndDescription) {
  const auto& k = pki();
  auto config = *build_tls_client_config(profile_with(k.root.cert_pem()));
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    auto client = *start_tls_session(config);
    EXPECT_EQ(describe_tls_session(client), "unknown / unknown");
    TestServer server(make_leaf("server", k.root, Eku::ServerAuth), {}, version);
    ASSERT_TRUE(handshake(client, server).has_value());
    EXPECT_EQ(describe_tls_session(client), version == TLS1_3_VERSION ? "TLSv1.3 / TLS_AES_256_GCM_SHA384"
                                                                      : "TLSv1.2 / ECDHE-ECDSA-AES256-GCM-SHA384");

    ASSERT_TRUE(write_control_plaintext(client, Bytes(reinterpret_cast<const std::uint8_t*>("PUSH_REQUEST"), 13)));
    server.exchange(*drain_tls_output(client));
    EXPECT_EQ(server.read(), std::string("PUSH_REQUEST", 13));

    // More than one read step of plaintext comes back whole.
    std::string big(20000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    server.write(big);
    ASSERT_TRUE(feed_tls_records(client, server.exchange({})));
    const auto plain = read_control_plaintext(client);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), big);
    EXPECT_TRUE(read_control_plaintext(client)->empty());
  }
}

TEST(ControlTls, ServerRenegotiationIsRefusedAndItsCloseIsReported) {
  const auto& k = pki();
  auto config = *build_tls_client_config(profile_with(k.root.cert_pem()));
  auto client = *start_tls_session(config);
  TestServer server(make_leaf("server", k.root, Eku::ServerAuth), {}, TLS1_2_VERSION);
  ASSERT_TRUE(handshake(client, server).has_value());
  ASSERT_EQ(server.client_hellos, 1);

  // The client answers the hello request with a no_renegotiation alert,
  // written while it reads, and sends no new client hello.
  ASSERT_TRUE(feed_tls_records(client, server.renegotiate()));
  ASSERT_TRUE(read_control_plaintext(client).has_value());
  server.exchange(*drain_tls_output(client));
  server.read();
  EXPECT_EQ(server.client_hellos, 1);
  EXPECT_EQ(server.alerts, std::vector<int>{SSL_AD_NO_RENEGOTIATION});

  // A TLS 1.3 key update the server asks for is answered by the read that
  // finds it, with no plaintext to write.
  auto updating = *start_tls_session(config);
  TestServer rekeying(make_leaf("server", k.root, Eku::ServerAuth));
  ASSERT_TRUE(handshake(updating, rekeying).has_value());
  ASSERT_TRUE(feed_tls_records(updating, rekeying.key_update()));
  ASSERT_TRUE(read_control_plaintext(updating).has_value());
  rekeying.exchange(*drain_tls_output(updating));
  rekeying.read();
  EXPECT_EQ(rekeying.key_updates, 1);

  // close_notify: what came before it is read first, then the close is an
  // error of its own.
  auto closing = *start_tls_session(config);
  TestServer leaving(make_leaf("server", k.root, Eku::ServerAuth));
  ASSERT_TRUE(handshake(closing, leaving).has_value());
  leaving.write(std::string("RESTART\0", 8));
  ASSERT_TRUE(feed_tls_records(closing, leaving.exchange({})));
  ASSERT_TRUE(feed_tls_records(closing, leaving.close()));
  auto last = read_control_plaintext(closing);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::string(last->begin(), last->end()), std::string("RESTART\0", 8));
  auto closed = read_control_plaintext(closing);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(fmt::format("{:#}", closed.error()), "reading control plaintext: the server closed the control channel");
}

TEST(ControlTls, ClientCertificateOnlyWithBothCertAndKey) {
  const auto& k = pki();
  const auto leaf = make_leaf("server", k.root, Eku::ServerAuth);
  struct Case {
    bool cert, key, presented;
  };
  for (const auto& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(c.cert) + std::to_string(c.key));
    auto profile = profile_with(k.root.cert_pem());
    if (c.cert) profile.cert = k.client.cert_pem();
    if (c.key) profile.key = crypto::SecretString(k.client.key_pem());
    auto config = *build_tls_client_config(profile);
    EXPECT_EQ(config->has_client_certificate(), c.presented);
    auto client = *start_tls_session(config);
    TestServer server(leaf, {}, TLS1_3_VERSION, &k.root);
    ASSERT_TRUE(handshake(client, server).has_value());
    EXPECT_EQ(server.client_presented_certificate(), c.presented);
  }
}

TEST(ControlTls, ConfigurationErrors) {
  const auto& k = pki();
  struct Case {
    const char* name;
    OpenVpnProfile profile;
    const char* chain;
  };
  OpenVpnProfile no_ca;
  auto bad_ca = profile_with("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  auto empty_ca = profile_with("just text\n");
  auto bad_key = profile_with(k.root.cert_pem());
  bad_key.cert = k.client.cert_pem();
  bad_key.key = crypto::SecretString("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto mismatched = profile_with(k.root.cert_pem());
  mismatched.cert = k.client.cert_pem();
  mismatched.key = crypto::SecretString(k.root.key_pem());
  const std::vector<Case> cases = {
      {"no ca", no_ca, "the OpenVPN configuration has no <ca> block"},
      {"bad ca", bad_ca, "reading the configured CA: "},
      {"no certificate in ca", empty_ca, "reading the configured CA: no certificate found in the PEM block"},
      {"bad key", bad_key, "reading the client key: "},
      {"key of another certificate", mismatched, "installing the client certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = build_tls_client_config(c.profile);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(fmt::format("{:#}", r.error()).starts_with(c.chain)) << fmt::format("{:#}", r.error());
  }
}

TEST(ControlTls, ServerThatGarblesRecordsFailsTheFeed) {
  auto config = *build_tls_client_config(profile_with(pki().root.cert_pem()));
  auto client = *start_tls_session(config);
  ASSERT_FALSE(drain_tls_output(client)->empty());  // the client hello
  const std::vector<std::uint8_t> junk(64, 0x42);
  const auto r = feed_tls_records(client, junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "processing TLS records");
}

}  // namespace
}  // namespace tarnlink::openvpn
