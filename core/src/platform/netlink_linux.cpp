#include "platform/netlink_linux.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <bit>
#include <cerrno>

namespace tarnlink::platform {
namespace {

// Netlink's integers are in the host's byte order.
bool host_u16(ByteReader& r, std::uint16_t& v) {
  return std::endian::native == std::endian::little ? r.u16le(v) : r.u16be(v);
}
bool host_u32(ByteReader& r, std::uint32_t& v) {
  return std::endian::native == std::endian::little ? r.u32le(v) : r.u32be(v);
}

constexpr std::size_t kMessageHeader = NLMSG_HDRLEN;
constexpr std::size_t kAttributeHeader = RTA_LENGTH(0);
// The largest errno value the kernel hands out.
constexpr std::int64_t kMaxErrno = 4095;

// Skips the padding up to the next 4-byte boundary after a message or
// attribute of `length` bytes; the last one in a buffer may come without it.
void skip_padding(ByteReader& r, std::size_t length) {
  const std::size_t pad = (4 - length % 4) % 4;
  (void)r.skip(pad < r.remaining() ? pad : r.remaining());
}

Result<std::optional<std::uint32_t>> malformed(const char* what) { return failf("malformed netlink reply: {}", what); }

// The RTA_OIF attribute of an RTM_NEWROUTE message's body.
Result<std::optional<std::uint32_t>> route_interface(ByteReader body) {
  if (!body.skip(NLMSG_ALIGN(sizeof(rtmsg)))) return malformed("a route message shorter than its header");
  while (!body.empty()) {
    std::uint16_t length = 0, type = 0;
    ByteReader attribute;
    if (!host_u16(body, length) || !host_u16(body, type) || length < kAttributeHeader ||
        !body.sub(length - kAttributeHeader, attribute))
      return malformed("a route attribute past the end of its message");
    skip_padding(body, length);
    std::uint32_t index = 0;
    if (type == RTA_OIF && host_u32(attribute, index)) return std::optional<std::uint32_t>(index);
  }
  return fail_os(ENETUNREACH);
}

}  // namespace

Result<std::optional<std::uint32_t>> parse_route_reply(Bytes buffer) {
  ByteReader r(buffer);
  while (!r.empty()) {
    std::uint32_t length = 0, seq = 0, pid = 0;
    std::uint16_t type = 0, flags = 0;
    ByteReader body;
    if (!host_u32(r, length) || !host_u16(r, type) || !host_u16(r, flags) || !host_u32(r, seq) || !host_u32(r, pid) ||
        length < kMessageHeader || !r.sub(length - kMessageHeader, body))
      return malformed("a message past the end of what was received");
    skip_padding(r, length);
    if (type == NLMSG_ERROR) {
      std::uint32_t error = 0;
      if (!host_u32(body, error)) return malformed("an error message without its code");
      // The kernel sends a negated errno; anything else (0 is an
      // acknowledgement, which was not asked for) says no more than that
      // there is no route.
      const std::int64_t code = -std::int64_t{static_cast<std::int32_t>(error)};
      return fail_os(code > 0 && code <= kMaxErrno ? static_cast<int>(code) : ENETUNREACH);
    }
    if (type == RTM_NEWROUTE) return route_interface(body);
  }
  return std::optional<std::uint32_t>{};
}

}  // namespace tarnlink::platform
