// IP address value types: IPv4 and IPv6 addresses, networks (address with a
// prefix length) and socket addresses, with strict parsing and the usual
// display forms ("10.0.0.1", "fd00::1", "10.0.0.0/8", "1.2.3.4:51820",
// "[fd00::1]:443"). Their debug form is the display form.
//
// Parsing returns `std::optional`, empty for any text that is not exactly one
// value of the type; nothing else fails.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace tarnlink::net {

class Ipv4Addr {
 public:
  constexpr Ipv4Addr() = default;
  constexpr Ipv4Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : octets_{a, b, c, d} {}
  constexpr explicit Ipv4Addr(std::array<uint8_t, 4> octets) : octets_(octets) {}

  // Four dotted decimal parts of 0..255, no leading zeros, nothing else.
  static std::optional<Ipv4Addr> parse(std::string_view s);
  // The address as a number, first octet in the top byte.
  static constexpr Ipv4Addr from_u32(uint32_t v) {
    return Ipv4Addr(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  }
  constexpr uint32_t to_u32() const {
    return (uint32_t(octets_[0]) << 24) | (uint32_t(octets_[1]) << 16) | (uint32_t(octets_[2]) << 8) |
           uint32_t(octets_[3]);
  }
  constexpr const std::array<uint8_t, 4>& octets() const { return octets_; }

  constexpr bool is_unspecified() const { return to_u32() == 0; }
  constexpr bool is_loopback() const { return octets_[0] == 127; }

  std::string to_string() const;
  constexpr auto operator<=>(const Ipv4Addr&) const = default;

 private:
  std::array<uint8_t, 4> octets_{};
};

class Ipv6Addr {
 public:
  constexpr Ipv6Addr() = default;
  constexpr explicit Ipv6Addr(std::array<uint8_t, 16> octets) : octets_(octets) {}

  // The RFC 4291 text forms: eight groups, "::" once, a dotted IPv4 tail.
  // No zone index, no brackets.
  static std::optional<Ipv6Addr> parse(std::string_view s);
  static constexpr Ipv6Addr loopback() {
    std::array<uint8_t, 16> o{};
    o[15] = 1;
    return Ipv6Addr(o);
  }
  constexpr const std::array<uint8_t, 16>& octets() const { return octets_; }
  constexpr uint16_t segment(int i) const { return uint16_t((octets_[2 * i] << 8) | octets_[2 * i + 1]); }

  bool is_unspecified() const;
  bool is_loopback() const;

  // RFC 5952 form: lower-case hex, the longest run of two or more zero
  // groups as "::", IPv4-mapped addresses as "::ffff:a.b.c.d".
  std::string to_string() const;
  constexpr auto operator<=>(const Ipv6Addr&) const = default;

 private:
  std::array<uint8_t, 16> octets_{};
};

// Either kind of address.
class IpAddr {
 public:
  constexpr IpAddr() = default;
  constexpr IpAddr(Ipv4Addr a) : v_(a) {}
  constexpr IpAddr(Ipv6Addr a) : v_(a) {}

  static std::optional<IpAddr> parse(std::string_view s);

  constexpr bool is_v4() const { return std::holds_alternative<Ipv4Addr>(v_); }
  constexpr bool is_v6() const { return !is_v4(); }
  // The address of the kind asked for; only valid for that kind.
  constexpr const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(v_); }
  constexpr const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(v_); }
  constexpr std::optional<Ipv4Addr> as_v4() const {
    if (is_v4()) return v4();
    return std::nullopt;
  }

  bool is_unspecified() const { return is_v4() ? v4().is_unspecified() : v6().is_unspecified(); }
  bool is_loopback() const { return is_v4() ? v4().is_loopback() : v6().is_loopback(); }

  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }
  constexpr auto operator<=>(const IpAddr&) const = default;

 private:
  std::variant<Ipv4Addr, Ipv6Addr> v_;
};

// An IPv4 network: an address with a prefix length of 0..32. The address is
// kept as given (host bits are not cleared); `network()` clears them.
struct Ipv4Net {
  Ipv4Addr addr;
  uint8_t prefix_len = 0;

  // "a.b.c.d/len"; the prefix length is required.
  static std::optional<Ipv4Net> parse(std::string_view s);
  // Nullopt when the prefix length is above 32.
  static std::optional<Ipv4Net> make(Ipv4Addr a, uint8_t len);

  // The mask with `prefix_len` leading one bits (0 for /0).
  uint32_t mask() const { return prefix_len == 0 ? 0 : ~uint32_t(0) << (32 - prefix_len); }
  Ipv4Addr network() const { return Ipv4Addr::from_u32(addr.to_u32() & mask()); }
  bool contains(Ipv4Addr a) const { return (a.to_u32() & mask()) == (addr.to_u32() & mask()); }

  std::string to_string() const;
  auto operator<=>(const Ipv4Net&) const = default;
};

// An IPv6 network: an address with a prefix length of 0..128.
struct Ipv6Net {
  Ipv6Addr addr;
  uint8_t prefix_len = 0;

  static std::optional<Ipv6Net> parse(std::string_view s);
  static std::optional<Ipv6Net> make(Ipv6Addr a, uint8_t len);
  Ipv6Addr network() const;

  std::string to_string() const;
  auto operator<=>(const Ipv6Net&) const = default;
};

// Either kind of network.
class IpNet {
 public:
  IpNet() = default;
  IpNet(Ipv4Net n) : v_(n) {}
  IpNet(Ipv6Net n) : v_(n) {}

  // "addr/len" of either kind; the prefix length is required.
  static std::optional<IpNet> parse(std::string_view s);
  // Nullopt when the prefix length is too long for the address's kind.
  static std::optional<IpNet> make(IpAddr a, uint8_t len);
  // The single-address network (/32 or /128).
  static IpNet host(IpAddr a);

  bool is_v4() const { return std::holds_alternative<Ipv4Net>(v_); }
  bool is_v6() const { return !is_v4(); }
  const Ipv4Net& v4() const { return std::get<Ipv4Net>(v_); }
  const Ipv6Net& v6() const { return std::get<Ipv6Net>(v_); }

// GCC 12 reports the inactive alternative as maybe-uninitialized once these
// are inlined next to a temporary IpNet; the active one is always read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  IpAddr addr() const { return is_v4() ? IpAddr(v4().addr) : IpAddr(v6().addr); }
  uint8_t prefix_len() const { return is_v4() ? v4().prefix_len : v6().prefix_len; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }
  auto operator<=>(const IpNet&) const = default;

 private:
  std::variant<Ipv4Net, Ipv6Net> v_;
};

struct SocketAddrV4 {
  Ipv4Addr ip;
  uint16_t port = 0;

  // "a.b.c.d:port".
  static std::optional<SocketAddrV4> parse(std::string_view s);
  std::string to_string() const;
  auto operator<=>(const SocketAddrV4&) const = default;
};

struct SocketAddrV6 {
  Ipv6Addr ip;
  uint16_t port = 0;

  // "[addr]:port".
  static std::optional<SocketAddrV6> parse(std::string_view s);
  std::string to_string() const;
  auto operator<=>(const SocketAddrV6&) const = default;
};

// Either kind of socket address.
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(SocketAddrV4 a) : v_(a) {}
  SocketAddr(SocketAddrV6 a) : v_(a) {}
  SocketAddr(IpAddr ip, uint16_t port);

  static std::optional<SocketAddr> parse(std::string_view s);

  bool is_v4() const { return std::holds_alternative<SocketAddrV4>(v_); }
  bool is_v6() const { return !is_v4(); }
  const SocketAddrV4& v4() const { return std::get<SocketAddrV4>(v_); }
  const SocketAddrV6& v6() const { return std::get<SocketAddrV6>(v_); }

  IpAddr ip() const { return is_v4() ? IpAddr(v4().ip) : IpAddr(v6().ip); }
  uint16_t port() const { return is_v4() ? v4().port : v6().port; }

  std::string to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }
  auto operator<=>(const SocketAddr&) const = default;

 private:
  std::variant<SocketAddrV4, SocketAddrV6> v_;
};

namespace detail {
template <typename T>
struct ToStringFormatter : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string s = v.to_string();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
}  // namespace detail

}  // namespace tarnlink::net

template <>
struct fmt::formatter<tarnlink::net::Ipv4Addr> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::Ipv4Addr> {};
template <>
struct fmt::formatter<tarnlink::net::Ipv6Addr> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::Ipv6Addr> {};
template <>
struct fmt::formatter<tarnlink::net::IpAddr> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::IpAddr> {};
template <>
struct fmt::formatter<tarnlink::net::Ipv4Net> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::Ipv4Net> {};
template <>
struct fmt::formatter<tarnlink::net::Ipv6Net> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::Ipv6Net> {};
template <>
struct fmt::formatter<tarnlink::net::IpNet> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::IpNet> {};
template <>
struct fmt::formatter<tarnlink::net::SocketAddrV4>
    : tarnlink::net::detail::ToStringFormatter<tarnlink::net::SocketAddrV4> {};
template <>
struct fmt::formatter<tarnlink::net::SocketAddrV6>
    : tarnlink::net::detail::ToStringFormatter<tarnlink::net::SocketAddrV6> {};
template <>
struct fmt::formatter<tarnlink::net::SocketAddr> : tarnlink::net::detail::ToStringFormatter<tarnlink::net::SocketAddr> {};
