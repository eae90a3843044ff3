#include "openvpn/config.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/debug.hpp"
#include "openvpn_test_support.hpp"

namespace tarnlink::openvpn {
namespace {

using testing::ConfigLogCapture;
using testing::fixture;
using testing::kFixturePass;
using testing::v4;
using testing::v6;
using K = ProfileError::Kind;

ProfileError malformed(std::string t) { return ProfileError::malformed(std::move(t)); }
ProfileError unsupported(std::string t) { return ProfileError::unsupported(std::move(t)); }

// The error of a failed parse, or a note that it did not fail.
ProfileError error_of(const Result<OpenVpnProfile>& r) {
  if (r) return ProfileError::malformed("<the parse succeeded>");
  const ProfileError* e = as_profile_error(r.error());
  return e ? *e : ProfileError::malformed("<no ProfileError: " + r.error().chain() + ">");
}
template <typename T>
ProfileError error_of(const Result<T>& r) {
  if (r) return ProfileError::malformed("<the call succeeded>");
  const ProfileError* e = as_profile_error(r.error());
  return e ? *e : ProfileError::malformed("<no ProfileError: " + r.error().chain() + ">");
}

// The fields of a profile in their debug forms, for failure messages.
std::string describe(const OpenVpnProfile& p) {
  return fmt::format(
      "remotes {} routes {} routes_ipv6 {} dns {} search {} domain {} ca {} cert {} key {} wrap {} data_ciphers {} "
      "cipher {} fallback {} digest {} token {} aup {} eku {} redirect {} nopull {} block6 {} ping {} restart {} "
      "reneg {} peer_id {} mtu {} ipv4 {} ipv6 {} topology {} compression {} framing {}",
      dbg(p.remotes), dbg(p.routes), dbg(p.routes_ipv6), dbg(p.dns_servers), dbg(p.search_domains), dbg(p.dns_domain),
      dbg(p.ca), dbg(p.cert), dbg(p.key), dbg(p.tls_wrap), dbg(p.data_ciphers), dbg(p.cipher),
      dbg(p.data_ciphers_fallback), dbg(p.digest), dbg(p.auth_token), p.auth_user_pass, p.require_server_eku,
      dbg(p.redirect_gateway), p.route_nopull, p.block_ipv6, dbg(p.ping), dbg(p.ping_restart), dbg(p.reneg_sec),
      dbg(p.peer_id), dbg(p.tun_mtu), dbg(p.ipv4), dbg(p.ipv6), dbg(p.topology), dbg(p.compression), dbg(p.framing));
}

// One profile text and what it must give: the empty profile changed by
// `want` (and nothing else), or exactly `error`.
struct Case {
  std::string text;
  std::function<void(OpenVpnProfile&)> want;
  std::optional<ProfileError> error;

  Case(std::string t, std::function<void(OpenVpnProfile&)> w) : text(std::move(t)), want(std::move(w)) {}
  Case(std::string t, ProfileError e) : text(std::move(t)), error(std::move(e)) {}
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_profile(c.text, std::nullopt);
    if (c.error) {
      EXPECT_EQ(error_of(r), *c.error) << debug_string(error_of(r));
      continue;
    }
    ASSERT_TRUE(r) << r.error().chain();
    OpenVpnProfile want;
    c.want(want);
    EXPECT_EQ(*r, want) << "got:  " << describe(*r) << "\nwant: " << describe(want);
  }
}

auto nothing = [](OpenVpnProfile&) {};

TEST(ProfileDirectives, EachDirectiveSetsItsFieldOrFailsWithItsText) {
  run_cases({
      // remote, port, proto: completed after the last line
      {"remote 192.0.2.1",
       [](auto& p) {
         p.remotes = {{"192.0.2.1", 1194, Transport::Udp}};
       }},
      {"remote 192.0.2.1 443 tcp-client",
       [](auto& p) {
         p.remotes = {{"192.0.2.1", 443, Transport::Tcp}};
       }},
      {"remote vpn.example +443 UDP6",
       [](auto& p) {
         p.remotes = {{"vpn.example", 443, Transport::Udp}};
       }},
      {"remote a\nremote b 1195\nport 443\nproto tcp4",
       [](auto& p) {
         p.remotes = {{"a", 443, Transport::Tcp}, {"b", 1195, Transport::Tcp}};
       }},
      {"rport 8443\nport 8444\nremote a",
       [](auto& p) {
         p.remotes = {{"a", 8444, Transport::Udp}};
       }},
      {"remote a 1194 udp\nproto tcp",
       [](auto& p) {
         p.remotes = {{"a", 1194, Transport::Udp}};
       }},
      {"remote", malformed("remote needs an argument")},
      {"remote 192.0.2.1 70000", malformed("invalid port 70000")},
      {"remote 192.0.2.1 0", malformed("invalid port 0")},
      {"remote 192.0.2.1 -1", malformed("invalid port -1")},
      {"remote 192.0.2.1 1194 sctp", unsupported("proto sctp")},
      {"port", malformed("port needs an argument")},
      {"rport 65536", malformed("invalid port 65536")},
      {"proto UDP6\nremote a",
       [](auto& p) {
         p.remotes = {{"a", 1194, Transport::Udp}};
       }},
      {"proto ud", unsupported("proto ud")},
      {"proto SCTP", unsupported("proto sctp")},
      // ciphers and digests
      {"cipher aes-256-gcm", [](auto& p) { p.cipher = Cipher::Aes256Gcm; }},
      {"cipher AES-192-CBC", [](auto& p) { p.cipher = Cipher::Aes192Cbc; }},
      {"cipher CHACHA20-POLY1305", unsupported("cipher CHACHA20-POLY1305")},
      {"cipher", malformed("cipher needs an argument")},
      {"data-ciphers CHACHA20-POLY1305:AES-256-GCM:aes-128-gcm",
       [](auto& p) {
         p.data_ciphers = std::vector{Cipher::Aes256Gcm, Cipher::Aes128Gcm};
       }},
      {"data-ciphers AES-128-GCM\nncp-ciphers AES-256-CBC",
       [](auto& p) { p.data_ciphers = std::vector{Cipher::Aes256Cbc}; }},
      {"data-ciphers BF-CBC", unsupported("data-ciphers BF-CBC")},
      {"ncp-ciphers BF-CBC:", unsupported("ncp-ciphers BF-CBC:")},
      {"ncp-ciphers", malformed("ncp-ciphers needs an argument")},
      {"data-ciphers-fallback aes-128-cbc", [](auto& p) { p.data_ciphers_fallback = Cipher::Aes128Cbc; }},
      {"data-ciphers-fallback BF-CBC", unsupported("data-ciphers-fallback BF-CBC")},
      {"auth SHA-512", [](auto& p) { p.digest = Digest::Sha512; }},
      {"auth sha_256", [](auto& p) { p.digest = Digest::Sha256; }},
      {"auth Sha1", [](auto& p) { p.digest = Digest::Sha1; }},
      {"auth SHA256\nauth NONE", nothing},
      {"auth MD5", unsupported("auth MD5")},
      {"auth", malformed("auth needs an argument")},
      // numbers
      {"key-direction 1", nothing},
      {"key-direction 2", malformed("key-direction 2")},
      {"key-direction 01", malformed("key-direction 01")},
      {"tun-mtu 65535", [](auto& p) { p.tun_mtu = 65535; }},
      {"tun-mtu +1500", [](auto& p) { p.tun_mtu = 1500; }},
      {"tun-mtu 0", [](auto& p) { p.tun_mtu = 0; }},
      {"tun-mtu 65536", malformed("tun-mtu out of range: 65536")},
      {"tun-mtu 4294967296", malformed("tun-mtu 4294967296")},
      {"tun-mtu -1", malformed("tun-mtu -1")},
      {"link-mtu 1500", nothing},
      {"link-mtu x", malformed("link-mtu x")},
      {"ping", malformed("ping needs an argument")},
      {"ping +", malformed("ping +")},
      {"ping 4294967295", [](auto& p) { p.ping = 4294967295u; }},
      {"ping-exit 30", [](auto& p) { p.ping_restart = 30; }},
      {"keepalive 10", malformed("keepalive takes 2 arguments")},
      {"keepalive 10 x", malformed("keepalive x")},
      {"keepalive 10 60\nping-restart 120",
       [](auto& p) {
         p.ping = 10;
         p.ping_restart = 120;
       }},
      {"reneg-sec 0", [](auto& p) { p.reneg_sec = 0; }},
      {"peer-id 16777215", [](auto& p) { p.peer_id = 16777215; }},
      {"peer-id 16777216", malformed("peer-id 16777216")},
      // interface addresses
      {"topology Subnet", unsupported("topology Subnet")},
      {"topology net30", [](auto& p) { p.topology = Topology::Net30; }},
      {"ifconfig 10.8.0.6 10.8.0.5",
       [](auto& p) {
         p.ipv4 = Ipv4Settings{v4("10.8.0.6"), v4("255.255.255.255"), v4("10.8.0.5"), true};
       }},
      {"topology p2p\nifconfig 10.8.0.6 10.8.0.5",
       [](auto& p) {
         p.topology = Topology::P2p;
         p.ipv4 = Ipv4Settings{v4("10.8.0.6"), v4("255.255.255.255"), v4("10.8.0.5"), true};
       }},
      {"topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute-gateway 10.8.0.1",
       [](auto& p) {
         p.topology = Topology::Subnet;
         p.ipv4 = Ipv4Settings{v4("10.8.0.2"), v4("255.255.255.0"), v4("10.8.0.1"), false};
       }},
      {"topology subnet\nroute-gateway 10.8.0.1\nroute-gateway dhcp\nifconfig 10.8.0.2 255.255.255.0",
       [](auto& p) {
         p.topology = Topology::Subnet;
         p.ipv4 = Ipv4Settings{v4("10.8.0.2"), v4("255.255.255.0"), v4("10.8.0.1"), false};
       }},
      {"topology subnet\nifconfig 10.8.0.2 255.255.255.0", malformed("topology subnet needs route-gateway")},
      {"topology subnet\nifconfig 10.8.0.2 255.255.255.0\nroute-gateway dhcp",
       malformed("topology subnet needs route-gateway")},
      {"topology subnet\nroute-gateway 10.8.0.1", [](auto& p) { p.topology = Topology::Subnet; }},
      {"route-gateway", malformed("route-gateway needs an argument")},
      {"ifconfig 10.8.0.6", malformed("ifconfig takes 2 arguments")},
      {"ifconfig 10.8.0.6 10.8.0.256", malformed("ifconfig 10.8.0.256")},
      {"ifconfig-ipv6 fd00::2/64 fd00::1",
       [](auto& p) {
         p.ipv6 = Ipv6Settings{v6("fd00::2"), 64, v6("fd00::1")};
       }},
      {"ifconfig-ipv6 fd00::2/64", malformed("ifconfig-ipv6 takes 2 arguments")},
      {"ifconfig-ipv6 fd00::2 fd00::1", malformed("ifconfig-ipv6 address needs a /prefix")},
      {"ifconfig-ipv6 fd00::2/129 fd00::1", malformed("ifconfig-ipv6 prefix 129")},
      {"ifconfig-ipv6 fd00::2/ fd00::1", malformed("ifconfig-ipv6 prefix ")},
      {"ifconfig-ipv6 10.0.0.1/64 fd00::1", malformed("ifconfig-ipv6 10.0.0.1")},
      {"ifconfig-ipv6 fd00::2/64 gw", malformed("ifconfig-ipv6 gw")},
      // routes
      {"route 10.0.0.0 255.0.0.0 vpn_gateway",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("255.0.0.0"), std::nullopt}};
       }},
      {"route 10.0.0.0 255.0.0.0 10.8.0.1",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("255.0.0.0"), v4("10.8.0.1")}};
       }},
      {"route 10.0.0.0 255.0.0.0 gw.invalid",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("255.0.0.0"), std::nullopt}};
       }},
      {"route 10.0.0.0 0.255.0.255",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("0.255.0.255"), std::nullopt}};
       }},
      {"route 192.168.1.0 255.255.255.0 NET_GATEWAY", nothing},
      {"route remote_host 255.255.255.255 net_gateway", nothing},
      {"route vpn_gateway", nothing},
      {"route 10.0.0.0",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("255.255.255.255"), std::nullopt}};
       }},
      {"route 10.0.0.0 net_gateway",
       [](auto& p) {
         p.routes = {{v4("10.0.0.0"), v4("255.255.255.255"), std::nullopt}};
       }},
      {"route", malformed("route needs an argument")},
      {"route 10.0.0.256", malformed("route 10.0.0.256")},
      {"route 10.0.0.256 255.0.0.x", malformed("route 255.0.0.x")},
      {"route-ipv6 2001:db8::/32",
       [](auto& p) {
         p.routes_ipv6 = {{v6("2001:db8::"), 32, std::nullopt}};
       }},
      {"route-ipv6 2001:db8::/48 fd00::1",
       [](auto& p) {
         p.routes_ipv6 = {{v6("2001:db8::"), 48, v6("fd00::1")}};
       }},
      {"route-ipv6 ::/0 vpn_gateway",
       [](auto& p) {
         p.routes_ipv6 = {{v6("::"), 0, std::nullopt}};
       }},
      {"route-ipv6 2001:db8::", malformed("route-ipv6 needs a /prefix")},
      {"route-ipv6 2001:db8::/x", malformed("route-ipv6 prefix x")},
      {"route-ipv6 2001:db8::/200", malformed("route-ipv6 prefix 200")},
      {"route-ipv6 zz::/3", malformed("route-ipv6 zz::")},
      {"route-ipv6", malformed("route-ipv6 needs an argument")},
      // DNS
      {"dhcp-option dns 10.8.0.1\ndhcp-option DNS6 10.8.0.2\ndhcp-option DNS fd00::53",
       [](auto& p) {
         p.dns_servers = {v4("10.8.0.1"), v4("10.8.0.2"), v6("fd00::53")};
       }},
      {"dhcp-option DNS", malformed("dhcp-option DNS needs an address")},
      {"dhcp-option dns6", malformed("dhcp-option DNS needs an address")},
      {"dhcp-option DNS resolver.example", malformed("dhcp-option DNS resolver.example")},
      {"dhcp-option", malformed("dhcp-option needs an argument")},
      {"dhcp-option DOMAIN", nothing},
      {"dhcp-option DOMAIN a.example\ndhcp-option domain b.example", [](auto& p) { p.dns_domain = "b.example"; }},
      {"dhcp-option DOMAIN-SEARCH a.example\ndhcp-option DOMAIN-SEARCH b.example\ndhcp-option DOMAIN-SEARCH",
       [](auto& p) {
         p.search_domains = {"a.example", "b.example"};
       }},
      {"dhcp-option proxy_http 10.0.0.1 8080\ndhcp-option WINS 10.8.0.1", nothing},
      // redirect-gateway, evaluated after the last line
      {"redirect-gateway", [](auto& p) { p.redirect_gateway = std::vector{IpFamily::Ipv4}; }},
      {"redirect-gateway def1 bypass-dhcp", [](auto& p) { p.redirect_gateway = std::vector{IpFamily::Ipv4}; }},
      {"redirect-gateway ipv6 def1 ipv6",
       [](auto& p) {
         p.redirect_gateway = std::vector{IpFamily::Ipv4, IpFamily::Ipv6};
       }},
      {"redirect-gateway ipv6 !ipv4", [](auto& p) { p.redirect_gateway = std::vector{IpFamily::Ipv6}; }},
      {"redirect-gateway !ipv4", [](auto& p) { p.redirect_gateway = std::vector<IpFamily>{}; }},
      {"redirect-gateway IPV6 !IPV4", [](auto& p) { p.redirect_gateway = std::vector{IpFamily::Ipv4}; }},
      {"redirect-gateway ipv6\nredirect-private def1",
       [](auto& p) { p.redirect_gateway = std::vector{IpFamily::Ipv4}; }},
      // flags and the rest
      {"block-ipv6", [](auto& p) { p.block_ipv6 = true; }},
      {"auth-user-pass credentials.txt", [](auto& p) { p.auth_user_pass = true; }},
      {"auth-token", [](auto& p) { p.auth_token = SecretString(""); }},
      {"auth-token SESS_1 x", [](auto& p) { p.auth_token = SecretString("SESS_1"); }},
      {"remote-cert-tls server", [](auto& p) { p.require_server_eku = true; }},
      {"remote-cert-tls client", unsupported("remote-cert-tls client")},
      {"remote-cert-tls Server", unsupported("remote-cert-tls Server")},
      {"remote-cert-tls", malformed("remote-cert-tls needs an argument")},
      {"remote-cert-eku \"TLS Web Server Authentication\"", [](auto& p) { p.require_server_eku = true; }},
      {"comp-lzo",
       [](auto& p) {
         p.framing = FramingMode::CompLzo;
         p.compression = Compression::Lzo;
       }},
      {"comp-lzo adaptive",
       [](auto& p) {
         p.framing = FramingMode::CompLzo;
         p.compression = Compression::Lzo;
       }},
      {"comp-lzo no",
       [](auto& p) {
         p.framing = FramingMode::CompLzo;
         p.compression = Compression::Disabled;
       }},
      {"comp-lzo off", unsupported("comp-lzo off")},
      {"compress",
       [](auto& p) {
         p.framing = FramingMode::CompressSwap;
         p.compression = Compression::Disabled;
       }},
      {"compress stub",
       [](auto& p) {
         p.framing = FramingMode::CompressSwap;
         p.compression = Compression::Disabled;
       }},
      {"compress lzo",
       [](auto& p) {
         p.framing = FramingMode::CompressPrepend;
         p.compression = Compression::Lzo;
       }},
      {"compress lz4",
       [](auto& p) {
         p.framing = FramingMode::CompressPrepend;
         p.compression = Compression::Other;
       }},
      {"compress lz4-v2",
       [](auto& p) {
         p.framing = FramingMode::CompressV2;
         p.compression = Compression::Other;
       }},
      {"compress stub-v2",
       [](auto& p) {
         p.framing = FramingMode::CompressV2;
         p.compression = Compression::Disabled;
       }},
      {"compress LZO",
       [](auto& p) {
         p.framing = FramingMode::CompressSwap;
         p.compression = Compression::Other;
       }},
      {"push-continuation 1\npush-continuation", nothing},
      {"push-continuation 2", ProfileError::continuation()},
      // refusals before the table
      {"ca ca.crt", unsupported("ca referencing an external file")},
      {"tls-crypt ta.key", unsupported("tls-crypt referencing an external file")},
      {"ca\ncert\nkey\ntls-auth\ntls-crypt", nothing},
      {"fragment 1300", unsupported("fragment")},
      {"scramble", unsupported("scramble")},
      {"tls-crypt-v2 v2.key", unsupported("tls-crypt-v2")},
      {"socks-proxy 127.0.0.1 1080", unsupported("socks-proxy")},
      {"-proxy", unsupported("-proxy")},
      {"proxy", nothing},
      {"Remote 192.0.2.1", nothing},
      // checks of the server that the client does not make are refused
      {"verify-x509-name server.example name",
       unsupported("verify-x509-name (a check of the server that this client does not make)")},
      {"remote-cert-ku a0 88", unsupported("remote-cert-ku (a check of the server that this client does not make)")},
      {"crl-verify crl.pem", unsupported("crl-verify (a check of the server that this client does not make)")},
      {"<crl-verify>\n</crl-verify>",
       unsupported("<crl-verify> (a check of the server that this client does not make)")},
      {"tls-remote server", unsupported("tls-remote (a check of the server that this client does not make)")},
      {"tls-verify ./check.sh", unsupported("tls-verify (a check of the server that this client does not make)")},
      {"verify-hash AB:CD SHA256", unsupported("verify-hash (a check of the server that this client does not make)")},
      {"peer-fingerprint AB:CD",
       unsupported("peer-fingerprint (a check of the server that this client does not make)")},
      {"<peer-fingerprint>\nAB:CD\n</peer-fingerprint>",
       unsupported("<peer-fingerprint> (a check of the server that this client does not make)")},
      {"ns-cert-type server", [](auto& p) { p.require_server_eku = true; }},
      {"ns-cert-type client", unsupported("ns-cert-type client")},
      {"tls-version-min 1.2 or-highest", nothing},
      {"tls-version-min 1.3", unsupported("tls-version-min 1.3 (the control channel accepts TLS 1.2 and 1.3)")},
      // lines, comments and white space
      {"  # remote 192.0.2.1\n; remote 192.0.2.2\n\n\t", nothing},
      {"remote\xc2\xa0"
       "192.0.2.1\xe3\x80\x80"
       "443\r\n\xe2\x80\x83",
       [](auto& p) {
         p.remotes = {{"192.0.2.1", 443, Transport::Udp}};
       }},
      {"dhcp-option DOMAIN-SEARCH #x", [](auto& p) { p.search_domains = {"#x"}; }},
  });
}

constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBszCCAVmgAwIBAgIUQ2Fh\n"
    "-----END CERTIFICATE-----\n";

TEST(ProfileBlocks, InlineBlocksKeepTheirLinesTrimmed) {
  auto r = parse_profile(
      "<ca>\r\n"
      "  -----BEGIN CERTIFICATE-----\r\n"
      "\tMIIBszCCAVmgAwIBAgIUQ2Fh  \r\n"
      "-----END CERTIFICATE-----\n"
      "</ca>\n"
      "<cert>\nold\n</cert>\n"
      "<cert>\n# not a comment here\n\nremote 192.0.2.1\n<connection>\n</ca>\n</cert>\n"
      "<extra-certs>\nx\n</extra-certs>\n"
      "</key>\n",
      std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->ca, std::string(kCaPem));
  // The second block wins; everything inside it is text.
  EXPECT_EQ(r->cert, "# not a comment here\n\nremote 192.0.2.1\n<connection>\n</ca>\n");
  EXPECT_TRUE(r->remotes.empty());
  EXPECT_FALSE(r->key);
}

TEST(ProfileBlocks, UnterminatedAndRefusedBlocks) {
  EXPECT_EQ(error_of(parse_profile(std::string("<ca>\n") + std::string(kCaPem), std::nullopt)),
            malformed("unterminated <ca> block"));
  EXPECT_EQ(error_of(parse_profile("<>\n", std::nullopt)), malformed("unterminated <> block"));
  EXPECT_EQ(error_of(parse_profile("remote a\n<connection>\nremote b\n</connection>\n", std::nullopt)),
            unsupported("<connection>"));
  // The tag must be the whole trimmed line.
  EXPECT_EQ(error_of(parse_profile("<ca>\n</ca> x\n", std::nullopt)), malformed("unterminated <ca> block"));
}

TEST(ProfileBlocks, UnknownLinesAndBlocksAreLoggedButKeyTextIsNot) {
  ConfigLogCapture logs;
  const std::string key_line = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  auto r = parse_profile(
      "Remote 192.0.2.1\n</ca>\n<foo>\nbar\n</foo>\n"
      "route 192.168.1.0 255.255.255.0 net_gateway\n"
      "dhcp-option proxy_http 10.0.0.1 8080\ndhcp-option wins 10.8.0.1\n"
      "compress migrate\nredirect-gateway def1 bypass-dhcp weird\n"
      // A key whose opening tag was lost: its lines are not shown.
      "-----BEGIN PRIVATE KEY-----\n" +
          key_line + "\nAbCd\n-----END PRIVATE KEY-----\n" + key_line + "\n",
      std::nullopt);
  ASSERT_TRUE(r) << r.error().chain();
  std::vector<std::string> want = {
      "debug ovpn: ignoring option \"Remote\"",
      "debug ovpn: ignoring option \"</ca>\"",
      "debug ovpn: ignoring inline <foo> block",
      "info ovpn: ignoring route \"192.168.1.0 255.255.255.0 net_gateway\" \u2014 it describes the physical path",
      "warning ovpn: ignoring pushed dhcp-option PROXY_HTTP",
      "debug ovpn: ignoring dhcp-option WINS",
      "warning ovpn: unknown compressor \"migrate\"; packets it compresses will be dropped",
      "debug ovpn: ignoring redirect-gateway flag \"weird\"",
  };
  auto lines = logs.lines();
  for (const auto& w : want) EXPECT_EQ(std::count(lines.begin(), lines.end(), w), 1) << w << "\n" << logs.text();
  EXPECT_EQ(logs.text().find("MIIEvQ"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("AbCd"), std::string::npos) << logs.text();
}

TEST(ProfileFinalSteps, EmptyTextAndRouteNopull) {
  auto empty = parse_profile("", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OpenVpnProfile{});

  auto r = parse_profile(
      "route 10.0.0.0 255.0.0.0\nroute-ipv6 fd00::/8\ndhcp-option DNS 10.8.0.1\ndhcp-option DOMAIN-SEARCH x\n"
      "redirect-gateway def1\nroute-nopull\nroute 10.1.0.0 255.255.0.0\ndhcp-option DOMAIN corp.example\n"
      "ifconfig 10.8.0.6 10.8.0.5\nblock-ipv6\n",
      std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->routes.empty());
  EXPECT_TRUE(r->routes_ipv6.empty());
  EXPECT_TRUE(r->dns_servers.empty());
  EXPECT_TRUE(r->search_domains.empty());
  EXPECT_FALSE(r->redirect_gateway);
  EXPECT_EQ(r->dns_domain, "corp.example");
  EXPECT_TRUE(r->ipv4);
  EXPECT_TRUE(r->block_ipv6 && r->route_nopull);
}

TEST(ProfileFinalSteps, ProfilesCopyDeeply) {
  auto r = parse_profile("remote a\n<key>\nsecret\n</key>\nauth-token t\n", std::nullopt);
  ASSERT_TRUE(r);
  OpenVpnProfile copy = *r;
  r->key->assign("changed");
  r->remotes[0].host = "b";
  EXPECT_EQ(*copy.key, "secret\n");
  EXPECT_EQ(copy.remotes[0].host, "a");
}

TEST(PushReply, ItemsSplitAtCommas) {
  auto r = parse_push_reply(
      "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,,ifconfig 10.8.0.2 255.255.255.0,"
      "dhcp-option DNS 10.8.0.1,route 10.0.0.0 255.0.0.0,peer-id 3,cipher AES-256-GCM,auth-token SESS,"
      "redirect-gateway def1,push-continuation 1");
  ASSERT_TRUE(r) << r.error().chain();
  OpenVpnProfile want;
  want.topology = Topology::Subnet;
  want.ping = 10;
  want.ping_restart = 60;
  want.ipv4 = Ipv4Settings{v4("10.8.0.2"), v4("255.255.255.0"), v4("10.8.0.1"), false};
  want.dns_servers = {v4("10.8.0.1")};
  want.routes = {{v4("10.0.0.0"), v4("255.0.0.0"), std::nullopt}};
  want.peer_id = 3;
  want.cipher = Cipher::Aes256Gcm;
  want.auth_token = SecretString("SESS");
  want.redirect_gateway = std::vector{IpFamily::Ipv4};
  EXPECT_EQ(*r, want) << describe(*r);

  auto empty = parse_push_reply("PUSH_REPLY,");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, OpenVpnProfile{});
}

TEST(PushReply, RefusalsAndContinuation) {
  for (std::string_view bad : {"PUSH_REPLY", "push_reply,route 10.0.0.0", " PUSH_REPLY,", "AUTH_FAILED", ""})
    EXPECT_EQ(error_of(parse_push_reply(bad)), malformed("not a PUSH_REPLY")) << bad;
  EXPECT_EQ(error_of(parse_push_reply("PUSH_REPLY,route 10.0.0.0,push-continuation 2")), ProfileError::continuation());
  EXPECT_EQ(error_of(parse_push_reply("PUSH_REPLY,tun-mtu 70000,push-continuation 2")),
            malformed("tun-mtu out of range: 70000"));
  // One item per comma: a comma inside an option splits it.
  EXPECT_EQ(error_of(parse_push_reply("PUSH_REPLY,ifconfig 10.8.0.2,255.255.255.0")),
            malformed("ifconfig takes 2 arguments"));
  // No inline block can be pushed open and left so.
  EXPECT_EQ(error_of(parse_push_reply("PUSH_REPLY,<ca>,x")), malformed("unterminated <ca> block"));
}

// 512 hexadecimal digits as 16 lines of 32, with the opening and closing lines.
std::string static_key_text(std::string_view before = "",
                            std::string_view end = "-----END OpenVPN Static key V1-----\n", size_t digits = 512) {
  std::string hex;
  for (size_t i = 0; i < digits; ++i) hex.push_back("0123456789abcdefABCDEF"[i % 22]);
  std::string out(before);
  out += "-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < hex.size(); i += 32) out += hex.substr(i, 32) + "\r\n";
  return out + std::string(end);
}

TEST(StaticKeys, ReadsTheBlockOrNamesTheProblem) {
  auto key = parse_static_key(static_key_text("#\n# 2048 bit OpenVPN static key\n\n"), 0);
  ASSERT_TRUE(key) << key.error().chain();
  EXPECT_EQ(key->key[0], 0x01);
  EXPECT_EQ(key->key[5], 0xab);
  EXPECT_EQ(key->key[8], 0xAB);
  EXPECT_EQ(key->key[10], 0xEF);
  EXPECT_EQ(key->direction, 0);
  EXPECT_EQ(debug_string(*key), "StaticKey { key: \"<256 bytes>\", direction: Some(0) }");

  auto open_ended = parse_static_key(static_key_text("", ""), std::nullopt);
  ASSERT_TRUE(open_ended);
  EXPECT_EQ(open_ended->key, key->key);
  EXPECT_EQ(open_ended->direction, std::nullopt);

  struct Bad {
    std::string text;
    std::string error;
  };
  std::string blank_inside = static_key_text();
  blank_inside[blank_inside.find('\n') + 5] = ' ';
  const Bad bad[] = {
      {static_key_text("", "", 511), "static key must be 512 hex characters, found 511"},
      {static_key_text("", "-----END OpenVPN Static key V1-----\n0123"), ""},
      {static_key_text("", "-----END OpenVPN Static key V2-----\n"), "static key has a stray delimiter"},
      {static_key_text("", "# a comment is digits here\n"), "static key must be 512 hex characters, found 538"},
      {blank_inside, "static key is not hexadecimal"},
      {static_key_text("", "", 510) + "zz\n", "static key is not hexadecimal"},
      {"\n \r\n# only a comment\n", "static key is empty"},
      {"", "static key is empty"},
      {"2048 bit OpenVPN static key\n" + static_key_text(), "static key is missing its BEGIN header"},
  };
  for (const auto& b : bad) {
    auto r = parse_static_key(b.text, 1);
    if (b.error.empty()) {
      EXPECT_TRUE(r) << b.text;
    } else {
      EXPECT_EQ(error_of(r), malformed(b.error)) << b.text;
    }
  }
}

TEST(StaticKeys, TlsCryptWinsOverTlsAuth) {
  std::string key = static_key_text();
  auto crypt = parse_profile(
      "key-direction 0\n<tls-auth>\ndamaged\n</tls-auth>\n<tls-crypt>\n" + key + "</tls-crypt>\n", std::nullopt);
  ASSERT_TRUE(crypt) << crypt.error().chain();
  ASSERT_TRUE(crypt->tls_wrap);
  EXPECT_EQ(crypt->tls_wrap->first, TlsWrap::Crypt);
  EXPECT_EQ(crypt->tls_wrap->second.direction, 1);

  auto auth = parse_profile("<tls-auth>\n" + key + "</tls-auth>\nkey-direction 1\n", std::nullopt);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->tls_wrap->first, TlsWrap::Auth);
  EXPECT_EQ(auth->tls_wrap->second.direction, 1);
  EXPECT_EQ(auth->tls_wrap->second.key, crypt->tls_wrap->second.key);

  auto no_direction = parse_profile("<tls-auth>\n" + key + "</tls-auth>\n", std::nullopt);
  ASSERT_TRUE(no_direction);
  EXPECT_EQ(no_direction->tls_wrap->second.direction, std::nullopt);

  EXPECT_EQ(error_of(parse_profile("<tls-crypt>\nx\n</tls-crypt>\n", std::nullopt)),
            malformed("static key is missing its BEGIN header"));
}

TEST(ProfileKey, EncryptedKeysNeedAPassphrase) {
  const std::string encrypted = fixture("pkcs8_pbkdf2_sha256_aes256.pem");
  const std::string profile = "remote a\n<key>\n" + encrypted + "</key>\n";
  for (std::optional<std::string_view> pass : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                               std::optional<std::string_view>(" \t\xc2\xa0")})
    EXPECT_EQ(error_of(parse_profile(profile, pass)), ProfileError::missing_passphrase());

  // The passphrase is trimmed before use.
  auto r = parse_profile(profile, "  " + std::string(kFixturePass) + "\n");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(std::string_view(*r->key), fixture("ec_pkcs8.pem"));

  auto wrong = error_of(parse_profile(profile, "not it"));
  EXPECT_EQ(wrong.kind, K::Decrypt);
  EXPECT_TRUE(wrong.text.starts_with("wrong passphrase or unsupported PBES2 parameters (")) << wrong.text;
  EXPECT_TRUE(fmt::format("{}", wrong).starts_with("cannot decrypt the client private key: wrong passphrase"));

  auto legacy = error_of(parse_profile("<key>\n" + fixture("legacy_rsa_des3.pem") + "</key>\n", "x"));
  EXPECT_EQ(legacy, ProfileError::decrypt("unsupported private key encryption DES-EDE3-CBC"));

  // A key in the clear ignores the passphrase.
  const std::string clear = fixture("rsa_pkcs1.pem");
  auto plain = parse_profile("<key>\n" + clear + "</key>\n", "whatever");
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::string_view(*plain->key), clear);
}

TEST(RequiredOptions, FirstMissingItemIsNamed) {
  const std::string ca = "<ca>\n" + std::string(kCaPem) + "</ca>\n";
  struct Row {
    std::string text;
    std::optional<std::string> missing;
  };
  const Row rows[] = {
      {"", "remote"},
      {"remote a\n<cert>\nc\n</cert>\n<key>\nk\n</key>\n", "ca"},
      {"remote a\n<ca>\n-----BEGIN PRIVATE KEY-----\n</ca>\n", "ca"},
      {"remote a\n" + ca, "cert"},
      {"remote a\n" + ca + "auth-user-pass\n", std::nullopt},
      {"remote a\n" + ca + "auth-user-pass\n<key>\nk\n</key>\n", "cert"},
      {"remote a\n" + ca + "<cert>\nc\n</cert>\nauth-user-pass\n", "key"},
      {"remote a\n" + ca + "<cert>\nc\n</cert>\n<key>\nk\n</key>\n", std::nullopt},
  };
  for (const auto& row : rows) {
    auto p = parse_profile(row.text, std::nullopt);
    ASSERT_TRUE(p) << row.text;
    auto r = check_required_options(*p);
    if (!row.missing) {
      EXPECT_TRUE(r) << row.text << r.error().chain();
    } else {
      EXPECT_EQ(error_of(r), ProfileError::missing(*row.missing)) << row.text;
    }
  }
  EXPECT_EQ(fmt::format("{}", ProfileError::missing("remote")), "missing required OpenVPN option: remote");
}

TEST(EffectiveCipher, FallbackThenCipherThenFirstDataCipher) {
  const std::pair<std::string, Cipher> rows[] = {
      {"", Cipher::Aes128Cbc},
      {"data-ciphers AES-256-GCM:AES-128-GCM", Cipher::Aes256Gcm},
      {"cipher AES-256-CBC\ndata-ciphers AES-256-GCM", Cipher::Aes256Cbc},
      {"cipher AES-256-CBC\ndata-ciphers-fallback AES-192-GCM\ndata-ciphers AES-256-GCM", Cipher::Aes192Gcm},
  };
  for (const auto& [text, want] : rows) {
    auto p = parse_profile(text, std::nullopt);
    ASSERT_TRUE(p);
    EXPECT_EQ(effective_cipher(*p), want) << text;
  }
  OpenVpnProfile emptied;
  emptied.data_ciphers = std::vector<Cipher>{};
  EXPECT_EQ(effective_cipher(emptied), Cipher::Aes128Cbc);
}

TEST(ProfilePatch, AddsBlockIpv6AndIpv4Resolvers) {
  const std::vector<net::IpAddr> resolvers = {v4("10.0.0.1"), v6("fd00::1"), v4("10.0.0.2")};
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"remote a\n", "remote a\nblock-ipv6\ndhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\n"},
      {"remote a", "remote a\nblock-ipv6\ndhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\n"},
      {"", "\nblock-ipv6\ndhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\n"},
      {"  block-ipv6 \r\ndhcp-option dns6 fd00::53\n", "  block-ipv6 \r\ndhcp-option dns6 fd00::53\n"},
      {"# dhcp-option DNS 10.0.0.9\n;block-ipv6\n",
       "# dhcp-option DNS 10.0.0.9\n;block-ipv6\nblock-ipv6\ndhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\n"},
      {"dhcp-option DOMAIN x\nBlock-ipv6\n",
       "dhcp-option DOMAIN x\nBlock-ipv6\nblock-ipv6\ndhcp-option DNS 10.0.0.1\ndhcp-option DNS 10.0.0.2\n"},
  };
  for (const auto& row : rows) {
    auto r = patch_openvpn_profile(row.text, std::nullopt, resolvers);
    ASSERT_TRUE(r) << row.text;
    EXPECT_EQ(std::string_view(*r), row.want) << row.text;
  }
  auto only_v6 = patch_openvpn_profile("remote a\n", std::nullopt, {v6("fd00::1")});
  ASSERT_TRUE(only_v6);
  EXPECT_EQ(std::string_view(*only_v6), "remote a\nblock-ipv6\n");
}

TEST(ProfilePatch, DecryptsTheInlineKeyFoundAsWholeLines) {
  const std::string encrypted = fixture("legacy_rsa_aes256.pem");
  const std::string head = "remote a\n# the client <key> goes below; </key> closes it\n";
  const std::string text = head + "<key>\r\n" + encrypted + "</key>\ncipher AES-256-GCM\n";
  auto r = patch_openvpn_profile(text, std::string(kFixturePass), {});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(std::string_view(*r),
            head + "<key>\r\n" + fixture("rsa_pkcs1.pem") + "</key>\ncipher AES-256-GCM\nblock-ipv6\n");
  auto parsed = parse_profile(*r, std::nullopt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::string_view(*parsed->key), fixture("rsa_pkcs1.pem"));

  // A "<key>" line inside another block is block text, as the parser sees it.
  const std::string in_ca = "<ca>\n<key>\n</ca>\n<key>\n" + encrypted + "</key>\n";
  auto r2 = decrypt_inline_key(in_ca, std::string(kFixturePass));
  ASSERT_TRUE(r2) << r2.error().chain();
  EXPECT_EQ(std::string_view(*r2), "<ca>\n<key>\n</ca>\n<key>\n" + fixture("rsa_pkcs1.pem") + "</key>\n");

  // Named twice, the block the parser keeps is the last: that is the one
  // decrypted, whichever of the two is encrypted.
  const std::string plain_key = "<key>\n" + fixture("ec_sec1.pem") + "</key>\n";
  const std::string encrypted_key = "<key>\n" + encrypted + "</key>\n";
  auto last_encrypted = patch_openvpn_profile("remote a\n" + plain_key + encrypted_key, std::string(kFixturePass), {});
  ASSERT_TRUE(last_encrypted) << last_encrypted.error().chain();
  EXPECT_EQ(std::string_view(*last_encrypted),
            "remote a\n" + plain_key + "<key>\n" + fixture("rsa_pkcs1.pem") + "</key>\nblock-ipv6\n");
  auto reparsed = parse_profile(*last_encrypted, std::nullopt);
  ASSERT_TRUE(reparsed) << reparsed.error().chain();
  EXPECT_EQ(std::string_view(*reparsed->key), fixture("rsa_pkcs1.pem"));
  const std::string last_plain = encrypted_key + plain_key;
  auto untouched = decrypt_inline_key(last_plain, std::nullopt);
  ASSERT_TRUE(untouched) << untouched.error().chain();
  EXPECT_EQ(std::string_view(*untouched), last_plain);
  EXPECT_EQ(error_of(decrypt_inline_key(plain_key + "<key>\nplain\n", std::nullopt)),
            malformed("unterminated <key> block"));

  EXPECT_EQ(
      error_of(patch_openvpn_profile("remote a\n<key>\n" + encrypted + "</key>\n", std::nullopt, {v4("10.0.0.1")})),
      ProfileError::missing_passphrase());
  EXPECT_EQ(error_of(decrypt_inline_key("<key>\n" + encrypted + "</key>\n", "wrong")),
            ProfileError::decrypt("wrong passphrase for the client private key"));
  EXPECT_EQ(error_of(decrypt_inline_key("remote a\n<key>\nplain\n", std::nullopt)),
            malformed("unterminated <key> block"));
  // A text without a key, or with a key in the clear, comes back unchanged.
  for (std::string plain : {std::string("remote a\n"), "<key>\n" + fixture("ec_sec1.pem") + "</key>"}) {
    auto same = decrypt_inline_key(plain, "unused");
    ASSERT_TRUE(same);
    EXPECT_EQ(std::string_view(*same), plain);
  }
}

TEST(ProfileDebug, RecordsAndErrorsRenderAsTheNegotiateCommandShowsThem) {
  EXPECT_EQ(debug_string(Remote{"192.0.2.1", 1194, Transport::Udp}),
            "Remote { host: \"192.0.2.1\", port: 1194, proto: Udp }");
  EXPECT_EQ(debug_string(Ipv4Route{v4("10.0.0.0"), v4("255.0.0.0"), std::nullopt}),
            "Ipv4Route { destination: 10.0.0.0, netmask: 255.0.0.0, gateway: None }");
  EXPECT_EQ(debug_string(Ipv4Settings{v4("10.8.0.6"), v4("255.255.255.255"), v4("10.8.0.5"), true}),
            "Ipv4Settings { address: 10.8.0.6, netmask: 255.255.255.255, gateway: 10.8.0.5, point_to_point: true }");
  EXPECT_EQ(debug_string(Ipv6Settings{v6("fd00::1000"), 64, v6("fd00::1")}),
            "Ipv6Settings { address: fd00::1000, prefix_len: 64, gateway: fd00::1 }");
  EXPECT_EQ(debug_string(std::vector{IpFamily::Ipv4, IpFamily::Ipv6}), "[Ipv4, Ipv6]");
  EXPECT_EQ(debug_string(std::optional(FramingMode::CompressSwap)), "Some(CompressSwap)");
  EXPECT_EQ(debug_string(ProfileError::missing("remote")), "Missing(\"remote\")");
  EXPECT_EQ(debug_string(ProfileError::missing_passphrase()), "MissingPassphrase");
  EXPECT_EQ(fmt::format("{}", ProfileError::continuation()), "PUSH_REPLY continues in a following message");
  EXPECT_EQ(fmt::format("{:#}", profile_error(ProfileError::unsupported("cipher BF-CBC")).context("parsing")),
            "parsing: unsupported OpenVPN option: cipher BF-CBC");
}

TEST(LooksLikeOpenVpn, DecidedByAnInterfaceLine) {
  struct Case {
    std::string text;
    bool openvpn;
  };
  const Case cases[] = {
      {"[Interface]\nPrivateKey = x\n", false},
      {"client\r\n[interface]\r\n", false},
      {"  [INTERFACE]  \n", false},
      {"[Interface] # comment\n", true},
      {"client\ndev tun\nremote h 1194 udp\n", true},
      {"", true},
      {"[Interface", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_openvpn(c.text), c.openvpn) << c.text;
}

}  // namespace
}  // namespace tarnlink::openvpn
