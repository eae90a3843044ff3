/*
 * Answers the IP Helper lookups on Linux. An alias becomes its interface index through
 * if_nametoindex. The route toward an IPv4 address is asked of the kernel over a netlink route
 * socket, and parse_route_reply reads the replies until one names an output interface or an error.
 * The path-cache flush has nothing to empty.
 */
#include "platform/iphelper.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/netlink_linux.hpp"

namespace tarnlink::platform {

namespace {

// The index of the interface with this alias; on Linux it stands in for the
// LUID.
Result<uint32_t> interface_alias_to_index(std::string_view alias) {
  std::string name(alias);
  // Empty names, names too long for IF_NAMESIZE (which counts the ending NUL) and names with an
  // embedded NUL, which c_str would cut short, fail as ENODEV before any lookup.
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string::npos) return fail_os(ENODEV);
  unsigned idx = ::if_nametoindex(name.c_str());
  // if_nametoindex answers 0 on failure; if errno was left at 0, the failure still comes back as
  // ENODEV.
  if (idx == 0) return fail_os(errno ? errno : ENODEV);
  return static_cast<uint32_t>(idx);
}

}  // namespace

Result<uint64_t> interface_alias_to_luid(std::string_view alias) {
  return TL_TRY(interface_alias_to_index(alias));
}

Result<uint32_t> best_interface(net::Ipv4Addr dest) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fail_os(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct {
    nlmsghdr hdr;
    rtmsg msg;
    char attrs[64];
  } req;
  std::memset(&req, 0, sizeof req);
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.hdr.nlmsg_type = RTM_GETROUTE;
  req.hdr.nlmsg_flags = NLM_F_REQUEST;
  req.hdr.nlmsg_seq = 1;
  req.msg.rtm_family = AF_INET;
  req.msg.rtm_dst_len = 32;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(4);
  uint32_t be = __builtin_bswap32(dest.to_u32());
  std::memcpy(RTA_DATA(rta), &be, 4);
  // The length now covers the header, the aligned rtmsg and the padded RTA_DST attribute, so the
  // kernel reads the attribute too.
  req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail_os(errno);

  std::uint8_t buf[8192];
  // One answer may take several reads: reading goes on while parse_route_reply finds neither a
  // route nor an error, and a read cut short by a signal is retried.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    auto index = TL_TRY(parse_route_reply(Bytes(buf, static_cast<std::size_t>(n))));
    if (index) return *index;
  }
}

Result<void> flush_ip_path_table() { return {}; }

}  // namespace tarnlink::platform
