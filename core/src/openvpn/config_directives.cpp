/*
 * Holds the enum names, the cipher and digest name tables, and the handler behind every directive
 * line that is not an inline block. `apply_directive` first refuses external-file references and
 * some unsupported options. It then binary-searches the sorted `kDirectives` table and calls the
 * matching handler; unknown names are logged and ignored. Handlers write either into `st.profile`
 * or into pending fields of `DirectiveState` that `parse_directives` resolves after the last line.
 * Shared helpers turn missing or unparseable arguments into Malformed errors, and values the
 * client cannot honour into Unsupported errors.
 */
#include "openvpn/config_directives.hpp"

#include <algorithm>
#include <array>

#include "base/debug.hpp"
#include "base/text.hpp"
#include "log/log.hpp"

namespace tarnlink::openvpn {

namespace {

// Indexed by the `Cipher` value, so the order must match the enum; `kDigestNames` follows `Digest`
// the same way.
constexpr std::array<std::string_view, 6> kCipherNames = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC",
                                                          "AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
constexpr std::array<std::string_view, 5> kDigestNames = {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

}  // namespace

std::string_view to_name(Transport v) { return v == Transport::Udp ? "Udp" : "Tcp"; }
std::string_view to_name(TlsWrap v) { return v == TlsWrap::Auth ? "Auth" : "Crypt"; }
std::string_view to_name(IpFamily v) { return v == IpFamily::Ipv4 ? "Ipv4" : "Ipv6"; }
std::string_view to_name(Topology v) {
  constexpr std::array<std::string_view, 3> names = {"Net30", "P2p", "Subnet"};
  // These `to_name` tables are indexed by enum value and must list names in enum order.
  return names[static_cast<size_t>(v)];
}
std::string_view to_name(Cipher v) {
  constexpr std::array<std::string_view, 6> names = {"Aes128Cbc", "Aes192Cbc", "Aes256Cbc",
                                                     "Aes128Gcm", "Aes192Gcm", "Aes256Gcm"};
  return names[static_cast<size_t>(v)];
}
std::string_view to_name(Digest v) {
  constexpr std::array<std::string_view, 5> names = {"Sha1", "Sha224", "Sha256", "Sha384", "Sha512"};
  return names[static_cast<size_t>(v)];
}
std::string_view to_name(FramingMode v) {
  constexpr std::array<std::string_view, 5> names = {"Disabled", "CompLzo", "CompressSwap", "CompressPrepend",
                                                     "CompressV2"};
  return names[static_cast<size_t>(v)];
}
std::string_view to_name(Compression v) {
  constexpr std::array<std::string_view, 3> names = {"Disabled", "Lzo", "Other"};
  return names[static_cast<size_t>(v)];
}

std::string_view openvpn_name(Cipher v) { return kCipherNames[static_cast<size_t>(v)]; }
std::string_view openvpn_name(Digest v) { return kDigestNames[static_cast<size_t>(v)]; }

// Trims, uppercases ASCII and needs an exact match: " aes-256-gcm " gives Aes256Gcm. Any name
// outside the six table entries gives nullopt.
std::optional<Cipher> parse_cipher(std::string_view text) {
  std::string upper = text::to_upper_ascii(text::trim_unicode(text));
  for (size_t i = 0; i < kCipherNames.size(); ++i)
    if (upper == kCipherNames[i]) return static_cast<Cipher>(i);
  return std::nullopt;
}

// Removes every "-" and "_" before uppercasing, so "sha-256" becomes "SHA256", which is Sha256. No
// trimming is done here.
std::optional<Digest> parse_digest(std::string_view text) {
  std::string upper = text::to_upper_ascii(detail::strip_separators(text));
  for (size_t i = 0; i < kDigestNames.size(); ++i)
    if (upper == kDigestNames[i]) return static_cast<Digest>(i);
  return std::nullopt;
}

std::string_view debug_name(const Remote*) { return "Remote"; }
std::string_view debug_name(const Ipv4Route*) { return "Ipv4Route"; }
std::string_view debug_name(const Ipv6Route*) { return "Ipv6Route"; }
std::string_view debug_name(const Ipv4Settings*) { return "Ipv4Settings"; }
std::string_view debug_name(const Ipv6Settings*) { return "Ipv6Settings"; }
void debug_fields(DebugStruct& s, const Remote& v) {
  s.field("host", v.host).field("port", v.port).field("proto", v.proto);
}
void debug_fields(DebugStruct& s, const Ipv4Route& v) {
  s.field("destination", v.destination).field("netmask", v.netmask).field("gateway", v.gateway);
}
void debug_fields(DebugStruct& s, const Ipv6Route& v) {
  s.field("destination", v.destination).field("prefix_len", v.prefix_len).field("gateway", v.gateway);
}
void debug_fields(DebugStruct& s, const Ipv4Settings& v) {
  s.field("address", v.address)
      .field("netmask", v.netmask)
      .field("gateway", v.gateway)
      .field("point_to_point", v.point_to_point);
}
void debug_fields(DebugStruct& s, const Ipv6Settings& v) {
  s.field("address", v.address).field("prefix_len", v.prefix_len).field("gateway", v.gateway);
}

namespace detail {

namespace {

using Args = std::span<const std::string_view>;

// Returns the `unexpected` directly, so handlers can `return malformed(...)` from a `Result`
// function.
std::unexpected<Error> malformed(std::string t) { return fail(profile_error(ProfileError::malformed(std::move(t)))); }
std::unexpected<Error> unsupported(std::string t) {
  return fail(profile_error(ProfileError::unsupported(std::move(t))));
}

// An optional "+" and decimal digits, at most `max`.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  auto v = text::parse_u64_decimal(text);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// The prefix length of an IPv6 network: a number that fits an IPv6
// address, so that nothing later meets a length past 128.
std::optional<uint8_t> parse_ipv6_prefix(std::string_view text) {
  // "64" gives 64, and "129" or "-1" gives nullopt.
  auto v = parse_number(text, 128);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Optional arguments come back as nullopt instead of an error, unlike `required_arg`.
std::optional<std::string_view> arg(Args args, size_t i) {
  if (i < args.size()) return args[i];
  return std::nullopt;
}

// The host is kept as written. Port and proto stay unset when not given, so the profile-wide
// defaults fill them later. Arguments past the third are ignored.
Result<void> on_remote(DirectiveState& st, std::string_view name, Args args) {
  PendingRemote r;
  r.host = std::string(TL_TRY(required_arg(args, 0, name)));
  if (auto p = arg(args, 1)) r.port = TL_TRY(parse_port(*p));
  if (auto t = arg(args, 2)) r.proto = TL_TRY(parse_proto(*t));
  st.remotes.push_back(std::move(r));
  return {};
}

// Serves both "port" and "rport"; the last one wins. It sets only the default for remotes that
// carry no port of their own.
Result<void> on_port(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  st.default_port = TL_TRY(parse_port(a));
  return {};
}

Result<void> on_proto(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  st.default_proto = TL_TRY(parse_proto(a));
  return {};
}

// An unknown cipher name is refused, not ignored.
Result<void> on_cipher(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  auto c = parse_cipher(a);
  if (!c) return unsupported(fmt::format("cipher {}", a));
  st.profile.cipher = *c;
  return {};
}

// Splits at colons and keeps known names in order, skipping unknown ones. It fails only when none
// is known. "CHACHA20-POLY1305:AES-256-GCM" gives [Aes256Gcm]. "ncp-ciphers" uses this handler
// too.
Result<void> on_data_ciphers(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  std::vector<Cipher> ciphers;
  std::string_view rest = a;
  for (;;) {
    size_t colon = rest.find(':');
    if (auto c = parse_cipher(rest.substr(0, colon))) ciphers.push_back(*c);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (ciphers.empty()) return unsupported(fmt::format("{} {}", name, a));
  st.profile.data_ciphers = std::move(ciphers);
  return {};
}

Result<void> on_data_ciphers_fallback(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  auto c = parse_cipher(a);
  if (!c) return unsupported(fmt::format("{} {}", name, a));
  st.profile.data_ciphers_fallback = *c;
  return {};
}

Result<void> on_auth(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  // "auth none", in any ASCII case, clears a digest set earlier.
  if (text::iequals_ascii(a, "none")) {
    st.profile.digest.reset();
    return {};
  }
  auto d = parse_digest(a);
  if (!d) return unsupported(fmt::format("auth {}", a));
  st.profile.digest = *d;
  return {};
}

// Accepts only the literal "0" or "1". The value is stored until the end of the parse, when a
// tls-auth key picks it up.
Result<void> on_key_direction(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  if (a == "0") {
    st.key_direction = 0;
  } else if (a == "1") {
    st.key_direction = 1;
  } else {
    return malformed(fmt::format("key-direction {}", a));
  }
  return {};
}

Result<void> on_tun_mtu(DirectiveState& st, std::string_view name, Args args) {
  uint32_t v = TL_TRY(parse_u32_arg(args, 0, name));
  // The value is first read as a 32-bit number, so "70000" reaches this check and is refused.
  if (v > 65535) return malformed(fmt::format("tun-mtu out of range: {}", v));
  st.profile.tun_mtu = static_cast<uint16_t>(v);
  return {};
}

// The value is checked but not stored.
Result<void> on_link_mtu(DirectiveState&, std::string_view name, Args args) {
  TL_TRY(parse_u32_arg(args, 0, name));
  return {};
}

Result<void> on_ping(DirectiveState& st, std::string_view name, Args args) {
  st.profile.ping = TL_TRY(parse_u32_arg(args, 0, name));
  return {};
}

// "ping-exit" maps here as well, so it sets ping_restart.
Result<void> on_ping_restart(DirectiveState& st, std::string_view name, Args args) {
  st.profile.ping_restart = TL_TRY(parse_u32_arg(args, 0, name));
  return {};
}

// Both values must parse before either is stored, so a bad second argument leaves earlier values
// untouched. "keepalive 10 60" gives ping 10 and ping_restart 60.
Result<void> on_keepalive(DirectiveState& st, std::string_view, Args args) {
  if (args.size() < 2) return malformed("keepalive takes 2 arguments");
  uint32_t ping = TL_TRY(parse_u32_arg(args, 0, "keepalive"));
  uint32_t restart = TL_TRY(parse_u32_arg(args, 1, "keepalive"));
  st.profile.ping = ping;
  st.profile.ping_restart = restart;
  return {};
}

Result<void> on_reneg_sec(DirectiveState& st, std::string_view name, Args args) {
  st.profile.reneg_sec = TL_TRY(parse_u32_arg(args, 0, name));
  return {};
}

// The peer id travels in 24 bits of every data packet.
Result<void> on_peer_id(DirectiveState& st, std::string_view name, Args args) {
  uint32_t v = TL_TRY(parse_u32_arg(args, 0, name));
  // 0xFFFFFF = 16777215 is the largest value allowed.
  if (v > 0xFFFFFF) return malformed(fmt::format("{} {}", name, args[0]));
  st.profile.peer_id = v;
  return {};
}

// Matches only the exact lower-case words.
Result<void> on_topology(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  if (a == "net30") {
    st.profile.topology = Topology::Net30;
  } else if (a == "p2p") {
    st.profile.topology = Topology::P2p;
  } else if (a == "subnet") {
    st.profile.topology = Topology::Subnet;
  } else {
    return unsupported(fmt::format("topology {}", a));
  }
  return {};
}

// Only stores the pair. Whether the second address is a netmask or a peer is decided after all
// lines, from the topology.
Result<void> on_ifconfig(DirectiveState& st, std::string_view, Args args) {
  if (args.size() < 2) return malformed("ifconfig takes 2 arguments");
  net::Ipv4Addr a = TL_TRY(parse_ipv4_arg(args[0], "ifconfig"));
  net::Ipv4Addr b = TL_TRY(parse_ipv4_arg(args[1], "ifconfig"));
  st.ifconfig = {a, b};
  return {};
}

// "2001:db8::2/64 2001:db8::1" gives address 2001:db8::2, prefix 64, gateway 2001:db8::1. The
// prefix is required, and both addresses must parse.
Result<void> on_ifconfig_ipv6(DirectiveState& st, std::string_view, Args args) {
  if (args.size() < 2) return malformed("ifconfig-ipv6 takes 2 arguments");
  size_t slash = args[0].find('/');
  if (slash == std::string_view::npos) return malformed("ifconfig-ipv6 address needs a /prefix");
  net::Ipv6Addr address = TL_TRY(parse_ipv6_arg(args[0].substr(0, slash), "ifconfig-ipv6"));
  std::string_view prefix = args[0].substr(slash + 1);
  auto len = parse_ipv6_prefix(prefix);
  if (!len) return malformed(fmt::format("ifconfig-ipv6 prefix {}", prefix));
  net::Ipv6Addr gateway = TL_TRY(parse_ipv6_arg(args[1], "ifconfig-ipv6"));
  st.profile.ipv6 = Ipv6Settings{address, *len, gateway};
  return {};
}

Result<void> on_route_gateway(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  // A non-IPv4 argument is ignored without error and leaves any earlier value in place.
  if (auto ip = net::Ipv4Addr::parse(a)) st.route_gateway = *ip;
  return {};
}

std::string join_args(Args args) {
  std::string out;
  for (std::string_view a : args) {
    if (!out.empty()) out.push_back(' ');
    out.append(a);
  }
  return out;
}

Result<void> on_route(DirectiveState& st, std::string_view, Args args) {
  std::string_view dest_text = TL_TRY(required_arg(args, 0, "route"));
  auto third = arg(args, 2);
  if (is_gateway_keyword(dest_text) || (third && text::iequals_ascii(*third, "net_gateway"))) {
    lg().info("ovpn: ignoring route {} \u2014 it describes the physical path", dbg(join_args(args)));
    return {};
  }
  net::Ipv4Addr netmask(255, 255, 255, 255);
  if (auto m = arg(args, 1); m && !is_gateway_keyword(*m)) netmask = TL_TRY(parse_ipv4_arg(*m, "route"));
  std::optional<net::Ipv4Addr> gateway;
  // An unparseable gateway becomes absent instead of an error.
  if (third && !is_gateway_keyword(*third)) gateway = net::Ipv4Addr::parse(*third);
  // The destination is parsed after the netmask, so a line where both are bad reports the netmask.
  net::Ipv4Addr dest = TL_TRY(parse_ipv4_arg(dest_text, "route"));
  st.profile.routes.push_back(Ipv4Route{dest, netmask, gateway});
  return {};
}

Result<void> on_route_ipv6(DirectiveState& st, std::string_view, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, "route-ipv6"));
  size_t slash = a.find('/');
  if (slash == std::string_view::npos) return malformed("route-ipv6 needs a /prefix");
  net::Ipv6Addr dest = TL_TRY(parse_ipv6_arg(a.substr(0, slash), "route-ipv6"));
  std::string_view prefix = a.substr(slash + 1);
  auto len = parse_ipv6_prefix(prefix);
  if (!len) return malformed(fmt::format("route-ipv6 prefix {}", prefix));
  std::optional<net::Ipv6Addr> gateway;
  // An unparseable gateway becomes absent instead of an error.
  if (auto g = arg(args, 1)) gateway = net::Ipv6Addr::parse(*g);
  st.profile.routes_ipv6.push_back(Ipv6Route{dest, *len, gateway});
  return {};
}

Result<void> on_redirect_gateway(DirectiveState& st, std::string_view, Args args) {
  // Serves redirect-gateway and redirect-private. Each line replaces the earlier flag list; the
  // flags are read after the last line.
  st.redirect_flags = std::vector<std::string>(args.begin(), args.end());
  return {};
}

// The type is matched after ASCII uppercasing. DNS and DNS6 both accept either address family and
// append in order. DOMAIN replaces the earlier value, while DOMAIN-SEARCH appends. For either, a
// missing value is skipped without error.
Result<void> on_dhcp_option(DirectiveState& st, std::string_view name, Args args) {
  std::string_view type_arg = TL_TRY(required_arg(args, 0, name));
  std::string type = text::to_upper_ascii(type_arg);
  auto value = arg(args, 1);
  if (type == "DNS" || type == "DNS6") {
    if (!value) return malformed("dhcp-option DNS needs an address");
    auto ip = net::IpAddr::parse(*value);
    if (!ip) return malformed(fmt::format("dhcp-option DNS {}", *value));
    st.profile.dns_servers.push_back(*ip);
  } else if (type == "DOMAIN") {
    if (value) st.profile.dns_domain = std::string(*value);
  } else if (type == "DOMAIN-SEARCH") {
    if (value) st.profile.search_domains.emplace_back(*value);
  } else if (type.size() >= 5 && type.starts_with("PROXY")) {
    lg().warn("ovpn: ignoring pushed dhcp-option {}", type);
  } else {
    lg().debug("ovpn: ignoring dhcp-option {}", type);
  }
  return {};
}

Result<void> on_block_ipv6(DirectiveState& st, std::string_view, Args) {
  st.profile.block_ipv6 = true;
  return {};
}

Result<void> on_route_nopull(DirectiveState& st, std::string_view, Args) {
  st.profile.route_nopull = true;
  return {};
}

Result<void> on_auth_user_pass(DirectiveState& st, std::string_view, Args) {
  st.profile.auth_user_pass = true;
  return {};
}

Result<void> on_auth_token(DirectiveState& st, std::string_view, Args args) {
  // With no argument, the token is set but empty, which differs from absent.
  st.profile.auth_token = SecretString(arg(args, 0).value_or(std::string_view()));
  return {};
}

Result<void> on_remote_cert_tls(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  // Only "server" is accepted; a client-side requirement is refused.
  if (a != "server") return unsupported(fmt::format("{} {}", name, a));
  st.profile.require_server_eku = true;
  return {};
}

Result<void> on_remote_cert_eku(DirectiveState& st, std::string_view, Args) {
  st.profile.require_server_eku = true;
  return {};
}

// Sets CompLzo framing every time. No argument, "yes" or "adaptive" means LZO; "no" keeps the
// framing but turns compression off; any other word refuses the profile.
Result<void> on_comp_lzo(DirectiveState& st, std::string_view, Args args) {
  st.profile.framing = FramingMode::CompLzo;
  auto a = arg(args, 0);
  if (!a || *a == "yes" || *a == "adaptive") {
    st.profile.compression = Compression::Lzo;
  } else if (*a == "no") {
    st.profile.compression = Compression::Disabled;
  } else {
    return unsupported(fmt::format("comp-lzo {}", *a));
  }
  return {};
}

Result<void> on_compress(DirectiveState& st, std::string_view, Args args) {
  struct Row {
    std::string_view arg;
    FramingMode framing;
    Compression compression;
  };
  static constexpr Row kRows[] = {
      {"stub", FramingMode::CompressSwap, Compression::Disabled},
      {"lzo", FramingMode::CompressPrepend, Compression::Lzo},
      {"lz4", FramingMode::CompressPrepend, Compression::Other},
      {"lz4-v2", FramingMode::CompressV2, Compression::Other},
      {"stub-v2", FramingMode::CompressV2, Compression::Disabled},
  };
  auto a = arg(args, 0);
  // A bare "compress" selects swap framing with compression off.
  if (!a) {
    st.profile.framing = FramingMode::CompressSwap;
    st.profile.compression = Compression::Disabled;
    return {};
  }
  for (const auto& row : kRows) {
    if (*a == row.arg) {
      st.profile.framing = row.framing;
      st.profile.compression = row.compression;
      return {};
    }
  }
  // An unknown algorithm is accepted with swap framing and Other compression, and a warning is
  // logged.
  st.profile.framing = FramingMode::CompressSwap;
  st.profile.compression = Compression::Other;
  lg().warn("ovpn: unknown compressor {}; packets it compresses will be dropped", dbg(*a));
  return {};
}

Result<void> on_push_continuation(DirectiveState&, std::string_view, Args args) {
  // Only "2" signals that more messages follow; any other value or none continues normally.
  if (auto a = arg(args, 0); a && *a == "2") return fail(profile_error(ProfileError::continuation()));
  return {};
}

// A directive that asks for a check of the server which this client does
// not make. Running without the check would be weaker than the profile
// asks for, so the profile is refused.
Result<void> on_server_check(DirectiveState&, std::string_view name, Args) {
  return unsupported(fmt::format("{} (a check of the server that this client does not make)", name));
}

// "ns-cert-type server" is the older spelling of "remote-cert-tls server".
Result<void> on_ns_cert_type(DirectiveState& st, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  if (a != "server") return unsupported(fmt::format("{} {}", name, a));
  st.profile.require_server_eku = true;
  return {};
}

// The control channel speaks TLS 1.2 and 1.3 only, so a minimum of 1.2 or
// below holds already; a higher one is a check this client does not make.
Result<void> on_tls_version_min(DirectiveState&, std::string_view name, Args args) {
  std::string_view a = TL_TRY(required_arg(args, 0, name));
  if (a == "1.0" || a == "1.1" || a == "1.2") return {};
  return unsupported(fmt::format("{} {} (the control channel accepts TLS 1.2 and 1.3)", name, a));
}

using Handler = Result<void> (*)(DirectiveState&, std::string_view, Args);
struct Entry {
  std::string_view name;
  Handler handler;
};

// Must stay sorted in byte order of the names, because `apply_directive` uses `lower_bound`.
// Several names share a handler, such as port/rport and ncp-ciphers/data-ciphers.
constexpr Entry kDirectives[] = {
    {"auth", on_auth},
    {"auth-token", on_auth_token},
    {"auth-user-pass", on_auth_user_pass},
    {"block-ipv6", on_block_ipv6},
    {"cipher", on_cipher},
    {"comp-lzo", on_comp_lzo},
    {"compress", on_compress},
    {"crl-verify", on_server_check},
    {"data-ciphers", on_data_ciphers},
    {"data-ciphers-fallback", on_data_ciphers_fallback},
    {"dhcp-option", on_dhcp_option},
    {"ifconfig", on_ifconfig},
    {"ifconfig-ipv6", on_ifconfig_ipv6},
    {"keepalive", on_keepalive},
    {"key-direction", on_key_direction},
    {"link-mtu", on_link_mtu},
    {"ncp-ciphers", on_data_ciphers},
    {"ns-cert-type", on_ns_cert_type},
    {"peer-fingerprint", on_server_check},
    {"peer-id", on_peer_id},
    {"ping", on_ping},
    {"ping-exit", on_ping_restart},
    {"ping-restart", on_ping_restart},
    {"port", on_port},
    {"proto", on_proto},
    {"push-continuation", on_push_continuation},
    {"redirect-gateway", on_redirect_gateway},
    {"redirect-private", on_redirect_gateway},
    {"remote", on_remote},
    {"remote-cert-eku", on_remote_cert_eku},
    {"remote-cert-ku", on_server_check},
    {"remote-cert-tls", on_remote_cert_tls},
    {"reneg-sec", on_reneg_sec},
    {"route", on_route},
    {"route-gateway", on_route_gateway},
    {"route-ipv6", on_route_ipv6},
    {"route-nopull", on_route_nopull},
    {"rport", on_port},
    {"tls-remote", on_server_check},
    {"tls-verify", on_server_check},
    {"tls-version-min", on_tls_version_min},
    {"topology", on_topology},
    {"tun-mtu", on_tun_mtu},
    {"verify-hash", on_server_check},
    {"verify-x509-name", on_server_check},
};

// Strict "<" also rejects duplicate names at compile time.
constexpr bool sorted_table() {
  for (size_t i = 1; i < std::size(kDirectives); ++i)
    if (!(kDirectives[i - 1].name < kDirectives[i].name)) return false;
  return true;
}
static_assert(sorted_table(), "the directive table is searched by name");

// Whether an unknown directive name can be shown in a log line: option
// names are short words of letters, digits and "-", while a line of key
// text outside its block is a long run of base64.
bool loggable_name(std::string_view name) {
  // Names longer than 32 characters, or with any other character, are logged without the name.
  if (name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '<' || c == '>' || c == '/';
  });
}

}  // namespace

spdlog::logger& lg() { return log::logger("tarnlink_core::openvpn::config"); }

// ca, key, cert, tls-auth and tls-crypt are refused when they have arguments, since those name
// external files. With no arguments, they fall through and are ignored as unknown. fragment,
// scramble, tls-crypt-v2 and any name ending in "-proxy" are refused before the lookup.
Result<void> apply_directive(DirectiveState& st, std::string_view name, Args args, bool quiet) {
  if (name == "ca" || name == "key" || name == "cert" || name == "tls-auth" || name == "tls-crypt") {
    if (!args.empty()) return unsupported(fmt::format("{} referencing an external file", name));
  } else if (name == "fragment" || name == "scramble" || name == "tls-crypt-v2") {
    return unsupported(std::string(name));
  } else if (name.size() >= 6 && name.ends_with("-proxy")) {
    return unsupported(std::string(name));
  }
  // Binary search by name; an exact match is still needed afterwards.
  auto it = std::lower_bound(std::begin(kDirectives), std::end(kDirectives), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kDirectives) && it->name == name) return it->handler(st, name, args);
  // A line inside stray PEM text, or any name that fails `loggable_name`, is logged without its
  // text.
  if (quiet || !loggable_name(name)) {
    lg().debug("ovpn: ignoring an option line that may hold key text");
  } else {
    lg().debug("ovpn: ignoring option {}", dbg(name));
  }
  return {};
}

Result<std::string_view> required_arg(Args args, size_t index, std::string_view name) {
  if (index < args.size()) return args[index];
  return malformed(fmt::format("{} needs an argument", name));
}

Result<uint32_t> parse_u32_arg(Args args, size_t index, std::string_view name) {
  std::string_view a = TL_TRY(required_arg(args, index, name));
  // "4294967296" and anything non-numeric are Malformed.
  auto v = parse_number(a, UINT32_MAX);
  if (!v) return malformed(fmt::format("{} {}", name, a));
  return static_cast<uint32_t>(*v);
}

// Port 0 names no service: a remote on it could never be reached, so it is
// refused with the other invalid ports.
Result<uint16_t> parse_port(std::string_view text) {
  auto v = parse_number(text, 65535);
  // "65536" and "0" are both refused.
  if (!v || *v == 0) return malformed(fmt::format("invalid port {}", text));
  return static_cast<uint16_t>(*v);
}

// Matches only the prefix after ASCII lowercasing, so "udp4", "TCP6" and "tcp-client" are all
// accepted. The error shows the lowercased text.
Result<Transport> parse_proto(std::string_view text) {
  std::string lower = text::to_lower_ascii(text);
  if (lower.starts_with("udp")) return Transport::Udp;
  if (lower.starts_with("tcp")) return Transport::Tcp;
  return unsupported(fmt::format("proto {}", lower));
}

std::string strip_separators(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-' && c != '_') out.push_back(c);
  return out;
}

Result<net::Ipv4Addr> parse_ipv4_arg(std::string_view text, std::string_view name) {
  if (auto ip = net::Ipv4Addr::parse(text)) return *ip;
  return malformed(fmt::format("{} {}", name, text));
}

Result<net::Ipv6Addr> parse_ipv6_arg(std::string_view text, std::string_view name) {
  if (auto ip = net::Ipv6Addr::parse(text)) return *ip;
  return malformed(fmt::format("{} {}", name, text));
}

// Matches ASCII case-insensitively: "VPN_GATEWAY" counts.
bool is_gateway_keyword(std::string_view text) {
  return text::iequals_ascii(text, "vpn_gateway") || text::iequals_ascii(text, "net_gateway") ||
         text::iequals_ascii(text, "remote_host");
}

}  // namespace detail

}  // namespace tarnlink::openvpn
