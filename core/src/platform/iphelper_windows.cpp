/*
 * Answers the IP Helper lookups on Windows by calling the facility directly and turning each
 * status other than NO_ERROR into a Windows error.
 */
#include "platform/iphelper.hpp"

#include "platform/win32.hpp"

#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

namespace tarnlink::platform {

Result<uint64_t> interface_alias_to_luid(std::string_view alias) {
  std::wstring w = win::widen(alias);
  NET_LUID luid{};
  DWORD rc = ::ConvertInterfaceAliasToLuid(w.c_str(), &luid);
  if (rc != NO_ERROR) return win::fail_win(rc);
  return static_cast<uint64_t>(luid.Value);
}

Result<uint32_t> best_interface(net::Ipv4Addr dest) {
  DWORD index = 0;
  // GetBestInterface takes the address in network byte order, hence htonl of the value from
  // to_u32.
  DWORD rc = ::GetBestInterface(htonl(dest.to_u32()), &index);
  if (rc != NO_ERROR) return win::fail_win(rc);
  return static_cast<uint32_t>(index);
}

Result<void> flush_ip_path_table() {
  // IPv4 is flushed first; if that fails, the IPv6 cache is left untouched.
  for (ADDRESS_FAMILY family : {ADDRESS_FAMILY(AF_INET), ADDRESS_FAMILY(AF_INET6)}) {
    DWORD rc = ::FlushIpPathTable(family);
    if (rc != NO_ERROR) return win::fail_win(rc);
  }
  return {};
}

}  // namespace tarnlink::platform
