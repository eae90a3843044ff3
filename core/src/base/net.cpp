#include "base/net.hpp"

#include <charconv>

namespace tarnlink::net {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal number of 1..max_digits digits without a leading zero (except
// "0" itself) and at most `max`.
std::optional<uint32_t> parse_small_decimal(std::string_view s, size_t max_digits, uint32_t max) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  // Refusing a leading zero keeps "01" from reading as 1, while "0" alone passes.
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // With the at most five digits that callers allow, the value stays below 100000, so it cannot
    // overflow before the max check.
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

std::optional<uint8_t> parse_prefix(std::string_view s, uint8_t max) {
  auto v = parse_small_decimal(s, 3, max);
  if (!v) return std::nullopt;
  return uint8_t(*v);
}

std::optional<uint16_t> parse_port(std::string_view s) {
  auto v = parse_small_decimal(s, 5, 65535);
  if (!v) return std::nullopt;
  return uint16_t(*v);
}

// Splits "addr/len" at its single slash.
bool split_slash(std::string_view s, std::string_view& a, std::string_view& len) {
  // Splits at the first slash; any further slash stays in the length part, where the digit check
  // refuses it.
  auto pos = s.find('/');
  if (pos == std::string_view::npos) return false;
  a = s.substr(0, pos);
  len = s.substr(pos + 1);
  return true;
}

}  // namespace

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view s) {
  std::array<uint8_t, 4> o{};
  // Each of the first three octets must end at a dot, and the fourth takes the rest of the text,
  // so a trailing dot or a fifth part fails its digit check.
  for (int i = 0; i < 4; ++i) {
    auto dot = s.find('.');
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = parse_small_decimal(part, 3, 255);
    if (!v) return std::nullopt;
    o[i] = uint8_t(*v);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return Ipv4Addr(o);
}

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets_[0], octets_[1], octets_[2], octets_[3]);
}

std::optional<Ipv6Addr> Ipv6Addr::parse(std::string_view s) {
  // Groups before and after a "::" (if any), each up to four hex digits; the
  // last group of the text may be a dotted IPv4 address worth two groups.
  std::array<uint16_t, 8> head{}, tail{};
  int nhead = 0, ntail = 0;
  bool compressed = false;
  if (s.empty()) return std::nullopt;

  // Appends colon-separated groups to out from index n; an empty part adds nothing, which lets a
  // "::" stand at either end.
  auto parse_groups = [](std::string_view part, std::array<uint16_t, 8>& out, int& n, bool allow_v4) -> bool {
    if (part.empty()) return true;
    for (;;) {
      auto colon = part.find(':');
      std::string_view g = part.substr(0, colon);
      bool last = colon == std::string_view::npos;
      // Only the last group, and only where allowed, may be dotted IPv4; it fills two groups, so n
      // must be at most 6.
      if (last && allow_v4 && g.find('.') != std::string_view::npos) {
        auto v4 = Ipv4Addr::parse(g);
        if (!v4 || n > 6) return false;
        out[n++] = uint16_t((v4->octets()[0] << 8) | v4->octets()[1]);
        out[n++] = uint16_t((v4->octets()[2] << 8) | v4->octets()[3]);
        return true;
      }
      // An empty group is a stray colon, such as a leading ":1" without "::" or the third colon of
      // ":::".
      if (g.empty() || g.size() > 4 || n >= 8) return false;
      uint16_t v = 0;
      for (char c : g) {
        int h = hex_value(c);
        if (h < 0) return false;
        v = uint16_t((v << 4) | h);
      }
      out[n++] = v;
      if (last) return true;
      part.remove_prefix(colon + 1);
    }
  };

  // Only the first "::" splits the text; a second one after it makes the text invalid.
  auto dc = s.find("::");
  if (dc != std::string_view::npos) {
    compressed = true;
    std::string_view before = s.substr(0, dc);
    std::string_view after = s.substr(dc + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // The head may not end in dotted IPv4, since the "::" follows it.
    if (!parse_groups(before, head, nhead, false)) return std::nullopt;
    if (!parse_groups(after, tail, ntail, true)) return std::nullopt;
    // The "::" must stand for at least one zero group, so the explicit groups total at most seven;
    // "1::2" has two and gets six zeros between them.
    if (nhead + ntail > 7) return std::nullopt;
  } else {
    if (!parse_groups(s, head, nhead, true)) return std::nullopt;
    if (nhead != 8) return std::nullopt;
  }
  std::array<uint16_t, 8> groups{};
  for (int i = 0; i < nhead; ++i) groups[i] = head[i];
  if (compressed)
    for (int i = 0; i < ntail; ++i) groups[8 - ntail + i] = tail[i];
  std::array<uint8_t, 16> o{};
  for (int i = 0; i < 8; ++i) {
    o[2 * i] = uint8_t(groups[i] >> 8);
    o[2 * i + 1] = uint8_t(groups[i]);
  }
  return Ipv6Addr(o);
}

bool Ipv6Addr::is_unspecified() const {
  for (auto b : octets_)
    if (b) return false;
  return true;
}

bool Ipv6Addr::is_loopback() const { return *this == loopback(); }

std::string Ipv6Addr::to_string() const {
  bool mapped = true;
  // Mapped means ten zero bytes followed by two 0xff bytes; the last four bytes then print dotted,
  // as in ::ffff:192.0.2.1.
  for (int i = 0; i < 10; ++i) mapped = mapped && octets_[i] == 0;
  mapped = mapped && octets_[10] == 0xff && octets_[11] == 0xff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", octets_[12], octets_[13], octets_[14], octets_[15]);

  int best_start = -1, best_len = 0;
  // Finds the longest run of zero groups; the strict greater-than keeps the earliest among equal
  // runs.
  for (int i = 0; i < 8;) {
    if (segment(i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && segment(j) == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is not compressed: 1:0:2:0:0:3:4:5 becomes 1:0:2::3:4:5.
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    // No separator is added right after "::" or at the start, because the text then ends in a
    // colon or is empty.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    fmt::format_to(std::back_inserter(out), "{:x}", segment(i));
  }
  return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  if (auto a = Ipv4Addr::parse(s)) return IpAddr(*a);
  if (auto a = Ipv6Addr::parse(s)) return IpAddr(*a);
  return std::nullopt;
}

std::optional<Ipv4Net> Ipv4Net::parse(std::string_view s) {
  std::string_view a, len;
  if (!split_slash(s, a, len)) return std::nullopt;
  auto addr = Ipv4Addr::parse(a);
  auto plen = parse_prefix(len, 32);
  if (!addr || !plen) return std::nullopt;
  return Ipv4Net{*addr, *plen};
}

std::optional<Ipv4Net> Ipv4Net::make(Ipv4Addr a, uint8_t len) {
  if (len > 32) return std::nullopt;
  return Ipv4Net{a, len};
}

std::string Ipv4Net::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix_len); }

std::optional<Ipv6Net> Ipv6Net::parse(std::string_view s) {
  std::string_view a, len;
  if (!split_slash(s, a, len)) return std::nullopt;
  auto addr = Ipv6Addr::parse(a);
  auto plen = parse_prefix(len, 128);
  if (!addr || !plen) return std::nullopt;
  return Ipv6Net{*addr, *plen};
}

std::optional<Ipv6Net> Ipv6Net::make(Ipv6Addr a, uint8_t len) {
  if (len > 128) return std::nullopt;
  return Ipv6Net{a, len};
}

Ipv6Addr Ipv6Net::network() const {
  auto o = addr.octets();
  // Clears every bit from prefix_len on; a /64 zeroes the last eight bytes.
  for (int bit = prefix_len; bit < 128; ++bit) o[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  return Ipv6Addr(o);
}

std::string Ipv6Net::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix_len); }

std::optional<IpNet> IpNet::parse(std::string_view s) {
  if (auto n = Ipv4Net::parse(s)) return IpNet(*n);
  if (auto n = Ipv6Net::parse(s)) return IpNet(*n);
  return std::nullopt;
}

std::optional<IpNet> IpNet::make(IpAddr a, uint8_t len) {
  // The prefix limit follows the address family: 32 for IPv4, 128 for IPv6.
  if (a.is_v4()) {
    if (auto n = Ipv4Net::make(a.v4(), len)) return IpNet(*n);
    return std::nullopt;
  }
  if (auto n = Ipv6Net::make(a.v6(), len)) return IpNet(*n);
  return std::nullopt;
}

// A single-address network, /32 for IPv4 and /128 for IPv6.
IpNet IpNet::host(IpAddr a) {
  if (a.is_v4()) return IpNet(Ipv4Net{a.v4(), 32});
  return IpNet(Ipv6Net{a.v6(), 128});
}

std::optional<SocketAddrV4> SocketAddrV4::parse(std::string_view s) {
  // The port is whatever follows the last colon; an address part that still holds a colon fails
  // the IPv4 parse.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = Ipv4Addr::parse(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return SocketAddrV4{*ip, *port};
}

std::string SocketAddrV4::to_string() const { return fmt::format("{}:{}", ip.to_string(), port); }

std::optional<SocketAddrV6> SocketAddrV6::parse(std::string_view s) {
  if (s.empty() || s[0] != '[') return std::nullopt;
  auto close = s.find(']');
  // IPv6 socket addresses need the bracketed form [addr]:port, with the colon directly after the
  // bracket.
  if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
  auto ip = Ipv6Addr::parse(s.substr(1, close - 1));
  auto port = parse_port(s.substr(close + 2));
  if (!ip || !port) return std::nullopt;
  return SocketAddrV6{*ip, *port};
}

std::string SocketAddrV6::to_string() const { return fmt::format("[{}]:{}", ip.to_string(), port); }

SocketAddr::SocketAddr(IpAddr ip, uint16_t port) {
  // Picks the variant from the address family and keeps the port as given.
  if (ip.is_v4())
    v_ = SocketAddrV4{ip.v4(), port};
  else
    v_ = SocketAddrV6{ip.v6(), port};
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view s) {
  if (auto a = SocketAddrV4::parse(s)) return SocketAddr(*a);
  if (auto a = SocketAddrV6::parse(s)) return SocketAddr(*a);
  return std::nullopt;
}

}  // namespace tarnlink::net
