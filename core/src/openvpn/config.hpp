// OpenVPN client profiles: the record a profile text or a server's
// PUSH_REPLY is read into, the directive parser behind both, the
// tls-auth / tls-crypt static key, and the operations on parsed profiles and
// on provisioned profile texts (required options, the effective data-channel
// cipher, decrypting the inline key and adding DNS and IPv6 blocking).
//
// Errors are `ProfileError` values carried as the typed cause of an `Error`.
// Key material (the inline key, the static key, passphrases, a patched text
// with its key decrypted) lives in storage that is wiped when released, and
// no log line carries it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/debug.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "crypto/memory.hpp"

namespace tarnlink::openvpn {

using crypto::SecretString;

// The enumerations keep their value order: lists of `IpFamily` sort by it,
// `Cipher` and `Digest` index their size tables by it, and
// `effective_cipher` falls back to the first `Cipher`.
enum class Transport { Udp, Tcp };
enum class TlsWrap { Auth, Crypt };
enum class IpFamily { Ipv4, Ipv6 };
enum class Topology { Net30, P2p, Subnet };
enum class Cipher { Aes128Cbc, Aes192Cbc, Aes256Cbc, Aes128Gcm, Aes192Gcm, Aes256Gcm };
enum class Digest { Sha1, Sha224, Sha256, Sha384, Sha512 };
enum class FramingMode { Disabled, CompLzo, CompressSwap, CompressPrepend, CompressV2 };
enum class Compression { Disabled, Lzo, Other };

// Value names, as debug forms show them ("Udp", "Aes256Gcm", "CompressSwap").
std::string_view to_name(Transport v);
std::string_view to_name(TlsWrap v);
std::string_view to_name(IpFamily v);
std::string_view to_name(Topology v);
std::string_view to_name(Cipher v);
std::string_view to_name(Digest v);
std::string_view to_name(FramingMode v);
std::string_view to_name(Compression v);

// The OpenVPN names: "AES-256-GCM", "SHA256".
std::string_view openvpn_name(Cipher v);
std::string_view openvpn_name(Digest v);
// A cipher by its OpenVPN name, trimmed, without regard to ASCII case.
std::optional<Cipher> parse_cipher(std::string_view text);
// A digest by its name, without regard to ASCII case, "-" or "_" ("sha-256").
std::optional<Digest> parse_digest(std::string_view text);

inline constexpr size_t kStaticKeyLen = 256;

// The 256-byte "OpenVPN Static key V1" of a tls-auth or tls-crypt block and
// its key direction (the profile's for tls-auth, or none; always 1 for
// tls-crypt). The bytes are wiped when released; the debug form leaves them
// out.
struct StaticKey {
  std::array<uint8_t, kStaticKeyLen> key{};
  std::optional<uint8_t> direction;

  StaticKey() = default;
  StaticKey(const StaticKey&) = default;
  StaticKey& operator=(const StaticKey&) = default;
  ~StaticKey();
  bool operator==(const StaticKey&) const = default;
};
void append_debug(std::string& out, const StaticKey& k);

struct Remote {
  std::string host;  // as written
  uint16_t port = 1194;
  Transport proto = Transport::Udp;
  bool operator==(const Remote&) const = default;
};

struct Ipv4Route {
  net::Ipv4Addr destination;
  net::Ipv4Addr netmask;  // as written; need not be contiguous
  std::optional<net::Ipv4Addr> gateway;
  bool operator==(const Ipv4Route&) const = default;
};

struct Ipv6Route {
  net::Ipv6Addr destination;
  uint8_t prefix_len = 0;
  std::optional<net::Ipv6Addr> gateway;
  bool operator==(const Ipv6Route&) const = default;
};

struct Ipv4Settings {
  net::Ipv4Addr address;
  net::Ipv4Addr netmask;
  net::Ipv4Addr gateway;  // the route gateway (subnet) or the peer (point-to-point)
  bool point_to_point = false;
  bool operator==(const Ipv4Settings&) const = default;
};

struct Ipv6Settings {
  net::Ipv6Addr address;
  uint8_t prefix_len = 0;
  net::Ipv6Addr gateway;
  bool operator==(const Ipv6Settings&) const = default;
};

// Debug forms: `Remote { host: "192.0.2.1", port: 1194, proto: Udp }` and so on.
std::string_view debug_name(const Remote*);
std::string_view debug_name(const Ipv4Route*);
std::string_view debug_name(const Ipv6Route*);
std::string_view debug_name(const Ipv4Settings*);
std::string_view debug_name(const Ipv6Settings*);
void debug_fields(DebugStruct& s, const Remote& v);
void debug_fields(DebugStruct& s, const Ipv4Route& v);
void debug_fields(DebugStruct& s, const Ipv6Route& v);
void debug_fields(DebugStruct& s, const Ipv4Settings& v);
void debug_fields(DebugStruct& s, const Ipv6Settings& v);

// A client profile, or the options a server pushed. Everything starts out
// empty, absent or false. Copies are deep.
struct OpenVpnProfile {
  std::vector<Remote> remotes;
  std::vector<Ipv4Route> routes;
  std::vector<Ipv6Route> routes_ipv6;
  std::vector<net::IpAddr> dns_servers;  // either family, in order
  std::vector<std::string> search_domains;
  std::optional<std::string> dns_domain;
  // Inline blocks: each line trimmed and followed by a line feed.
  std::optional<std::string> ca;
  std::optional<std::string> cert;
  std::optional<SecretString> key;  // decrypted when the profile is parsed
  std::optional<std::pair<TlsWrap, StaticKey>> tls_wrap;
  std::optional<std::vector<Cipher>> data_ciphers;
  std::optional<Cipher> cipher;
  std::optional<Cipher> data_ciphers_fallback;
  std::optional<Digest> digest;
  std::optional<SecretString> auth_token;
  bool auth_user_pass = false;
  bool require_server_eku = false;
  std::optional<std::vector<IpFamily>> redirect_gateway;  // sorted, no duplicates
  bool route_nopull = false;
  bool block_ipv6 = false;
  std::optional<uint32_t> ping;          // seconds
  std::optional<uint32_t> ping_restart;  // seconds
  std::optional<uint32_t> reneg_sec;     // seconds
  std::optional<uint32_t> peer_id;       // 24 bits on the wire, so at most 0xFFFFFF
  std::optional<uint16_t> tun_mtu;
  std::optional<Ipv4Settings> ipv4;
  std::optional<Ipv6Settings> ipv6;
  std::optional<Topology> topology;
  std::optional<Compression> compression;
  std::optional<FramingMode> framing;

  bool operator==(const OpenVpnProfile&) const = default;
};

// Why a profile or a PUSH_REPLY was refused.
struct ProfileError {
  enum class Kind { Unsupported, Missing, Malformed, MissingPassphrase, Decrypt, Continuation };
  Kind kind = Kind::Malformed;
  std::string text;  // empty for MissingPassphrase and Continuation

  static ProfileError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static ProfileError missing(std::string option) { return {Kind::Missing, std::move(option)}; }
  static ProfileError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
  static ProfileError missing_passphrase() { return {Kind::MissingPassphrase, {}}; }
  static ProfileError decrypt(std::string t) { return {Kind::Decrypt, std::move(t)}; }
  static ProfileError continuation() { return {Kind::Continuation, {}}; }
  bool operator==(const ProfileError&) const = default;
};
std::string_view to_name(ProfileError::Kind k);
// Debug form: Missing("remote"), MissingPassphrase.
void append_debug(std::string& out, const ProfileError& e);
// The error as the typed cause of an `Error`.
Error profile_error(ProfileError e);
// The `ProfileError` at the bottom of an error chain, if there is one.
const ProfileError* as_profile_error(const Error& e);

// True unless one line of the text, trimmed, is "[Interface]" (ASCII case
// ignored): a provisioned text that is no wg-quick configuration is taken
// for an OpenVPN profile.
bool looks_like_openvpn(std::string_view text);

// Reads a profile text: lines cut at line feeds, a carriage return before a
// line feed dropped. An encrypted inline key is decrypted with the
// passphrase (trimmed); an unencrypted one ignores it.
Result<OpenVpnProfile> parse_profile(std::string_view text, std::optional<std::string_view> passphrase);

// Reads the options of a "PUSH_REPLY,..." control message (items split at
// commas). `push-continuation 2` fails with `ProfileError::Continuation`.
Result<OpenVpnProfile> parse_push_reply(std::string_view message);

// The parser behind both: one directive line per entry.
Result<OpenVpnProfile> parse_directives(const std::vector<std::string_view>& lines,
                                        std::optional<std::string_view> passphrase);

// Reads an "OpenVPN Static key V1" block of 512 hexadecimal digits.
Result<StaticKey> parse_static_key(std::string_view text, std::optional<uint8_t> direction);

// Whether a parsed profile can serve as a client profile: fails with
// `Missing` and the first of "remote", "ca", "cert", "key" that it lacks.
Result<void> check_required_options(const OpenVpnProfile& profile);

// The data-channel cipher the profile asks for: data-ciphers-fallback, else
// cipher, else the first data-ciphers entry, else AES-128-CBC.
Cipher effective_cipher(const OpenVpnProfile& profile);

// The text with the body of its <key> block decrypted, when it is encrypted;
// otherwise the text unchanged.
Result<SecretString> decrypt_inline_key(std::string_view text, std::optional<std::string_view> passphrase);

// A provisioned profile made ready to connect: the key decrypted, a
// "block-ipv6" line added when there is none, and one "dhcp-option DNS"
// line per IPv4 resolver when the profile names no DNS server of its own.
Result<SecretString> patch_openvpn_profile(std::string_view text, std::optional<std::string_view> passphrase,
                                           const std::vector<net::IpAddr>& resolvers);

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::ProfileError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::ProfileError& e, Ctx& ctx) const {
    using K = tarnlink::openvpn::ProfileError::Kind;
    switch (e.kind) {
      case K::Unsupported:
        return fmt::format_to(ctx.out(), "unsupported OpenVPN option: {}", e.text);
      case K::Missing:
        return fmt::format_to(ctx.out(), "missing required OpenVPN option: {}", e.text);
      case K::Malformed:
        return fmt::format_to(ctx.out(), "malformed OpenVPN option: {}", e.text);
      case K::MissingPassphrase:
        return fmt::format_to(ctx.out(), "the client private key is encrypted but no passphrase was supplied");
      case K::Decrypt:
        return fmt::format_to(ctx.out(), "cannot decrypt the client private key: {}", e.text);
      case K::Continuation:
        return fmt::format_to(ctx.out(), "PUSH_REPLY continues in a following message");
    }
    return ctx.out();
  }
};
