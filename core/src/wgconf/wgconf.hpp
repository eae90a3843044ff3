// wg-quick configuration texts: the subset the tunnel uses, read into one
// interface with one peer.
//
// Recognised keys: [Interface] PrivateKey, Address, DNS, MTU; [Peer]
// PublicKey, PresharedKey, Endpoint, AllowedIPs, PersistentKeepalive. Key
// names and section headers are matched without regard to ASCII case; other
// keys and malformed lines are logged and skipped. A repeated section fills
// the same interface or peer. Errors are `WgConfigError` values carried as
// the typed cause of an `Error`.
//
// Secrets: the private and preshared keys live in `SecretKey`, which wipes
// its bytes when released; an invalid PrivateKey or PresharedKey is reported
// by name only, and log lines never carry anything that looks like a key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::wgconf {

inline constexpr size_t kKeyLen = 32;
using WgKey = std::array<uint8_t, kKeyLen>;

// 32 secret bytes, wiped on destruction and before being overwritten.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(const uint8_t* bytes);
  SecretKey(const SecretKey& o) : bytes_(o.bytes_) {}
  SecretKey& operator=(const SecretKey& o);
  ~SecretKey();

  const WgKey& bytes() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  bool operator==(const SecretKey& o) const;

 private:
  WgKey bytes_{};
};

struct WgConfig {
  SecretKey private_key;
  std::vector<net::IpNet> addresses;  // as written, host bits kept
  std::vector<net::IpAddr> dns;
  std::optional<uint16_t> mtu;
  WgKey public_key{};
  std::optional<SecretKey> preshared_key;
  std::string endpoint;  // "host:port" as written, not checked here
  std::vector<net::IpNet> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;  // seconds; 0 is a value

  bool operator==(const WgConfig&) const = default;
};

struct WgConfigError {
  enum class Kind { Missing, Invalid };
  Kind kind = Kind::Missing;
  std::string key;    // Missing: the field name; Invalid: the key name
  std::string value;  // Invalid: the text that failed ("<redacted>" for secrets)

  static WgConfigError missing(std::string field) { return {Kind::Missing, std::move(field), {}}; }
  static WgConfigError invalid(std::string key, std::string value) {
    return {Kind::Invalid, std::move(key), std::move(value)};
  }
  bool operator==(const WgConfigError&) const = default;
};

// Debug form: Missing("PrivateKey") or Invalid { key: "MTU", value: "x" }.
void append_debug(std::string& out, const WgConfigError& e);

// Reads a whole configuration text.
Result<WgConfig> parse_wg_config(std::string_view text);

// One item of an Address or AllowedIPs list: "addr/len", or a bare address
// taken as /32 or /128.
Result<net::IpNet> parse_net_entry(std::string_view key, std::string_view item);

// A 32-byte key in canonical standard base64 (44 characters ending in "=").
// The value of a PrivateKey or PresharedKey never appears in the error.
Result<SecretKey> decode_wg_key(std::string_view key, std::string_view value);

// The same configuration with only the IPv4 entries of `addresses`, `dns`
// and `allowed_ips`, in order.
WgConfig ipv4_only_config(const WgConfig& config);

// The text with every run of 20 or more base64 characters (a key is 43 or
// 44) replaced by "<redacted>"; for logging text that may hold a key.
std::string redact_key_like(std::string_view text);

}  // namespace tarnlink::wgconf

template <>
struct fmt::formatter<tarnlink::wgconf::WgConfigError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::wgconf::WgConfigError& e, Ctx& ctx) const {
    if (e.kind == tarnlink::wgconf::WgConfigError::Kind::Missing)
      return fmt::format_to(ctx.out(), "missing required field: {}", e.key);
    return fmt::format_to(ctx.out(), "invalid value for {}: {}", e.key, e.value);
  }
};
