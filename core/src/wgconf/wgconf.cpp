/*
 * Reads a configuration text one line at a time. Text after "#" and surrounding whitespace is
 * dropped, section headers switch the current section, and each "key = value" line goes to
 * apply_key, which fills a Partial and records which required keys were seen. After the last line,
 * those flags and the address list decide whether the result is complete, and the first missing
 * field is reported. Keys pass through a strict base64 decoder whose scratch bytes are wiped.
 * Every logged line or key name first goes through redact_key_like.
 */
#include "wgconf/wgconf.hpp"

#include <algorithm>

#include "base/debug.hpp"
#include "log/log.hpp"
#include "base/text.hpp"
#include "crypto/memory.hpp"

namespace tarnlink::wgconf {

namespace {

// The logger reference is looked up once, on the first call, and reused afterwards.
spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::wgconf");
  return l;
}

constexpr std::string_view kRedacted = "<redacted>";

Error config_error(WgConfigError e) { return Error::typed(std::move(e)); }

// An optional "+", then digits, at most 65535; leading zeros are fine.
std::optional<uint16_t> parse_u16(std::string_view s) {
  auto v = text::parse_u64_decimal(s);
  // Values above 65535 are rejected before the cast so they cannot wrap: "70000" gives nullopt
  // rather than 4464.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Any value from 0 to 65535 is accepted, 0 included; no narrower MTU range is checked here.
Result<uint16_t> parse_mtu(std::string_view value) {
  if (auto v = parse_u16(value)) return *v;
  return fail(config_error(WgConfigError::invalid("MTU", std::string(value))));
}

Result<uint16_t> parse_keepalive(std::string_view value) {
  if (auto v = parse_u16(value)) return *v;
  return fail(config_error(WgConfigError::invalid("PersistentKeepalive", std::string(value))));
}

// Standard alphabet only: "=" and the URL-safe "-" and "_" give -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// "=" counts here, so padding extends a run in redact_key_like.
bool is_base64_char(char c) { return base64_value(c) >= 0 || c == '='; }

bool is_secret_key_name(std::string_view key) { return key == "PrivateKey" || key == "PresharedKey"; }

// Canonical base64 of exactly 32 bytes: 43 symbols and one "=", the last
// symbol's two spare bits zero.
bool decode_key_bytes(std::string_view s, uint8_t (&out)[kKeyLen]) {
  // 43 symbols of 6 bits give 258 bits: 32 whole bytes and 2 spare bits, so the padding must be a
  // single "=".
  if (s.size() != 44 || s[43] != '=') return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < 43; ++i) {
    int v = base64_value(s[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
      // Drops the bits just emitted, so acc stays below 2^7 before the next 6-bit shift and never
      // overflows.
      acc &= (1u << bits) - 1;
    }
  }
  // Nonzero spare bits would be a non-canonical spelling of the same key, so they are rejected.
  bool ok = n == kKeyLen && bits == 2 && acc == 0;
  crypto::secure_wipe(&acc, sizeof acc);
  return ok;
}

// Items are trimmed and empty ones dropped, so "a, ,b," yields two items. The last item runs to
// the end of the value.
std::vector<std::string_view> comma_items(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view item =
        text::trim_unicode(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

enum class Section { None, Interface, Peer };

// The flags exist because WgConfig's defaults, a zero key and an empty endpoint, cannot tell an
// absent key from a given one.
struct Partial {
  WgConfig cfg;
  bool has_private = false;
  bool has_public = false;
  bool has_endpoint = false;
};

// Applies one recognised key; answers false for a key the section lacks.
Result<bool> apply_key(Partial& p, Section section, std::string_view key, std::string_view value) {
  WgConfig& c = p.cfg;
  if (section == Section::Interface) {
    if (key == "privatekey") {
      c.private_key = TL_TRY(decode_wg_key("PrivateKey", value));
      p.has_private = true;
    } else if (key == "address") {
      for (auto item : comma_items(value)) c.addresses.push_back(TL_TRY(parse_net_entry("Address", item)));
    } else if (key == "dns") {
      for (auto item : comma_items(value))
        if (auto a = net::IpAddr::parse(item)) c.dns.push_back(*a);
    } else if (key == "mtu") {
      c.mtu = TL_TRY(parse_mtu(value));
    } else {
      return false;
    }
    return true;
  }
  if (section == Section::Peer) {
    if (key == "publickey") {
      // The public key is kept as a plain WgKey, copied out of the temporary SecretKey.
      c.public_key = TL_TRY(decode_wg_key("PublicKey", value)).bytes();
      p.has_public = true;
    } else if (key == "presharedkey") {
      c.preshared_key = TL_TRY(decode_wg_key("PresharedKey", value));
    } else if (key == "endpoint") {
      c.endpoint = std::string(value);
      p.has_endpoint = true;
    } else if (key == "allowedips") {
      for (auto item : comma_items(value)) c.allowed_ips.push_back(TL_TRY(parse_net_entry("AllowedIPs", item)));
    } else if (key == "persistentkeepalive") {
      c.persistent_keepalive = TL_TRY(parse_keepalive(value));
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// Reads exactly kKeyLen bytes from `bytes`.
SecretKey::SecretKey(const uint8_t* bytes) { std::copy(bytes, bytes + kKeyLen, bytes_.begin()); }

SecretKey& SecretKey::operator=(const SecretKey& o) {
  // The self-check keeps the wipe from erasing the very bytes about to be copied.
  if (this != &o) {
    crypto::secure_wipe(bytes_);
    bytes_ = o.bytes_;
  }
  return *this;
}

SecretKey::~SecretKey() { crypto::secure_wipe(bytes_); }

bool SecretKey::operator==(const SecretKey& o) const {
  // Every byte is compared without stopping at the first difference, so the loop always runs
  // kKeyLen times.
  uint8_t diff = 0;
  for (size_t i = 0; i < kKeyLen; ++i) diff |= static_cast<uint8_t>(bytes_[i] ^ o.bytes_[i]);
  return diff == 0;
}

void append_debug(std::string& out, const WgConfigError& e) {
  if (e.kind == WgConfigError::Kind::Missing) {
    out.append("Missing(");
    debug_append(out, e.key);
    out.push_back(')');
    return;
  }
  DebugStruct s(out, "Invalid");
  s.field("key", e.key).field("value", e.value);
  s.finish();
}

Result<net::IpNet> parse_net_entry(std::string_view key, std::string_view item) {
  // The "addr/len" form is tried first; a bare address becomes a host network.
  if (auto n = net::IpNet::parse(item)) return *n;
  if (auto a = net::IpAddr::parse(item)) return net::IpNet::host(*a);
  return fail(config_error(WgConfigError::invalid(std::string(key), std::string(item))));
}

Result<SecretKey> decode_wg_key(std::string_view key, std::string_view value) {
  uint8_t raw[kKeyLen] = {};
  // raw is zeroed beforehand and wiped on both outcomes. On failure, out's destructor wipes its
  // copy too.
  bool ok = decode_key_bytes(value, raw);
  SecretKey out(raw);
  crypto::secure_wipe(raw, sizeof raw);
  if (!ok) {
    // Only non-secret names echo the text: a bad PublicKey shows its value, a bad PrivateKey shows
    // "<redacted>".
    std::string shown = is_secret_key_name(key) ? std::string(kRedacted) : std::string(value);
    return fail(config_error(WgConfigError::invalid(std::string(key), std::move(shown))));
  }
  return out;
}

std::string redact_key_like(std::string_view text) {
  constexpr size_t kMinRun = 20;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!is_base64_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && is_base64_char(text[j])) ++j;
    // Any long run is redacted, including ordinary words of 20 or more letters, while "PrivateKey"
    // (10) stays visible.
    if (j - i >= kMinRun)
      out.append(kRedacted);
    else
      out.append(text.substr(i, j - i));
    i = j;
  }
  return out;
}

Result<WgConfig> parse_wg_config(std::string_view text) {
  Partial p;
  Section section = Section::None;
  size_t pos = 0;
  // After the last newline, pos becomes size + 1, so a final line without "\n" is still read once.
  // An empty text yields one empty, skipped line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Strips the "\r" of CRLF line endings.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "#" is not a base64 character, so cutting here never shortens a key.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = text::trim_unicode(line);
    if (line.empty()) continue;

    if (text::iequals_ascii(line, "[Interface]")) {
      section = Section::Interface;
      continue;
    }
    if (text::iequals_ascii(line, "[Peer]")) {
      section = Section::Peer;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      lg().warn("wgconf: ignoring malformed line {}", redact_key_like(line));
      continue;
    }
    // Only the key is lowercased; values keep their case for the base64 decoding.
    std::string key = text::to_lower_ascii(text::trim_unicode(line.substr(0, eq)));
    std::string_view value = text::trim_unicode(line.substr(eq + 1));
    // The first invalid value ends the whole parse with its error.
    bool known = TL_TRY(apply_key(p, section, key, value));
    if (!known) lg().debug("wgconf: ignoring key {}", redact_key_like(key));
  }

  // Required fields are checked in this order, and only the first one missing is reported. DNS,
  // MTU, AllowedIPs and the rest are optional.
  if (!p.has_private) return fail(config_error(WgConfigError::missing("PrivateKey")));
  if (!p.has_public) return fail(config_error(WgConfigError::missing("PublicKey")));
  if (!p.has_endpoint) return fail(config_error(WgConfigError::missing("Endpoint")));
  if (p.cfg.addresses.empty()) return fail(config_error(WgConfigError::missing("Address")));
  return std::move(p.cfg);
}

WgConfig ipv4_only_config(const WgConfig& config) {
  WgConfig out = config;
  // Order is kept among the entries that remain.
  std::erase_if(out.addresses, [](const net::IpNet& n) { return !n.is_v4(); });
  std::erase_if(out.dns, [](const net::IpAddr& a) { return !a.is_v4(); });
  std::erase_if(out.allowed_ips, [](const net::IpNet& n) { return !n.is_v4(); });
  return out;
}

}  // namespace tarnlink::wgconf
