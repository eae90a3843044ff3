/*
 * Resolves names on Linux with getaddrinfo, for datagram sockets of either family and with no
 * service name, so the port is set on each result here instead.
 */
#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tarnlink::platform {

Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port) {
  std::string name(host);
  // A name with an embedded NUL would be cut short by c_str, so it is refused.
  if (name.find('\0') != std::string::npos) return fail("invalid host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM puts the reason in errno; other codes get gai_strerror's text.
    if (rc == EAI_SYSTEM) return fail_os(errno);
    return fail(std::string(::gai_strerror(rc)));
  }
  std::vector<net::SocketAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Families other than IPv4 and IPv6 are skipped, and so are entries too short to hold an
    // address.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const Bytes raw(reinterpret_cast<const uint8_t*>(ai->ai_addr), ai->ai_addrlen);
    if (auto a = address_of_sockaddr(ai->ai_family == AF_INET6, raw, port)) out.push_back(*a);
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace tarnlink::platform
