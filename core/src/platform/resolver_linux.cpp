#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnlink::platform {

Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port) {
  std::string name(host);
  if (name.find('\0') != std::string::npos) return fail("invalid host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail_os(errno);
    return fail(std::string(::gai_strerror(rc)));
  }
  std::vector<net::SocketAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      out.emplace_back(net::SocketAddrV4{net::Ipv4Addr::from_u32(ntohl(sin.sin_addr.s_addr)), port});
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, ai->ai_addr, sizeof sin6);
      std::array<uint8_t, 16> o;
      std::memcpy(o.data(), &sin6.sin6_addr, 16);
      out.emplace_back(net::SocketAddrV6{net::Ipv6Addr(o), port});
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace tarnlink::platform
