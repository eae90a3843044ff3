/*
 * Resolves names on Windows through the wide-character resolver, after making sure Winsock has
 * been started.
 */
#include "platform/resolver.hpp"

#include "platform/win32.hpp"

#include <ws2tcpip.h>

namespace tarnlink::platform {

Result<std::vector<net::SocketAddr>> resolve_host(std::string_view host, uint16_t port) {
  // An embedded NUL would end the widened name early, so it is refused.
  if (host.find('\0') != std::string_view::npos) return fail("invalid host name");
  TL_TRY(win::ensure_winsock());
  std::wstring name = win::widen(host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(name.c_str(), nullptr, &hints, &res);
  // A nonzero result from GetAddrInfoW is a Winsock error code and is reported as such.
  if (rc != 0) return win::fail_win(static_cast<DWORD>(rc));
  std::vector<net::SocketAddr> out;
  for (ADDRINFOW* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const Bytes raw(reinterpret_cast<const uint8_t*>(ai->ai_addr), ai->ai_addrlen);
    if (auto a = address_of_sockaddr(ai->ai_family == AF_INET6, raw, port)) out.push_back(*a);
  }
  ::FreeAddrInfoW(res);
  return out;
}

}  // namespace tarnlink::platform
