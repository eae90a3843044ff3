#include "platform/resolver.hpp"

#include <cstring>

#include "platform/win32.hpp"

#include <ws2tcpip.h>

namespace tarnlink::platform {

Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port) {
  if (host.find('\0') != std::string_view::npos) return fail("invalid host name");
  TL_TRY(win::ensure_winsock());
  std::wstring name = win::widen(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return win::fail_win(static_cast<DWORD>(rc));
  std::vector<net::SocketAddr> out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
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
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace tarnlink::platform
