// A local HTTPS server for the Windows tests: a test CA, a server
// certificate for localhost and 127.0.0.1 signed by it, and a TLS server
// that answers requests with JSON replies, in a content coding if asked.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnlink::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

inline CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  CertPtr cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert.get(), issuer_key, EVP_sha256());
  return cert;
}

inline std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A test CA and a server certificate it signed, with their keys.
struct LocalPki {
  KeyPtr ca_key = new_key();
  KeyPtr server_key = new_key();
  CertPtr ca = make_cert(ca_key.get(), "tarnlink test ca", nullptr, ca_key.get(), true);
  CertPtr server_cert = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
};

// `data` in the content coding "gzip" (RFC 1952) or "deflate" (the zlib
// format, RFC 1950), compressed by zlib; any other coding leaves it as it
// is.
inline std::string encode(std::string_view data, std::string_view coding) {
  const bool gzip = coding == "gzip";
  if (!gzip && coding != "deflate") return std::string(data);
  z_stream z{};
  // 15 bits of window; 16 more ask for the gzip wrapper.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const bool ended = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ended ? out : std::string();
}

// Answers each request with the reply of the first route whose start its
// request line begins with ("POST /auth"), or 404, until stopped. Every
// reply body is sent in `encoding` (see encode) when one is named.
class TlsServer {
 public:
  struct Route {
    std::string start;
    std::string body;
  };

  TlsServer(EVP_PKEY* key, X509* cert, std::string body = R"({"ok":true})", std::string encoding = "")
      : TlsServer(key, cert, std::vector<Route>{{"", std::move(body)}}, std::move(encoding)) {}
  TlsServer(EVP_PKEY* key, X509* cert, std::vector<Route> routes, std::string encoding = "")
      : routes_(std::move(routes)), encoding_(std::move(encoding)) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(listener_, 4);
    int len = sizeof sin;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    closesocket(listener_);  // ends a pending accept
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }
  // The request lines received so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET s = accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(s));
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        auto read_until = [&](auto done) {
          while (!done()) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
          }
        };
        read_until([&] { return request.find("\r\n\r\n") != std::string::npos; });
        const size_t head = request.find("\r\n\r\n");
        // The request body is read too: a socket closed with unread bytes
        // is reset, and the reply lost with it.
        size_t length = 0;
        const size_t cl = request.find("Content-Length: ");
        if (head != std::string::npos && cl != std::string::npos && cl < head)
          length = std::stoul(request.substr(cl + 16, request.find("\r\n", cl) - cl - 16));
        read_until([&] { return head == std::string::npos || request.size() >= head + 4 + length; });
        const std::string line = request.substr(0, request.find("\r\n"));
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(line);
        }
        std::string status = "404 Not Found", body = "{}";
        for (const auto& r : routes_) {
          if (line.starts_with(r.start)) {
            status = "200 OK";
            body = r.body;
            break;
          }
        }
        body = encode(body, encoding_);
        std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                            (encoding_.empty() ? "" : "Content-Encoding: " + encoding_ + "\r\n") +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      closesocket(s);
    }
  }
  std::vector<Route> routes_;
  std::string encoding_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  SSL_CTX* ctx_ = nullptr;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tarnlink::testing
