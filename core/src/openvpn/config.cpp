/*
 * Turns OpenVPN profile texts and PUSH_REPLY messages into an `OpenVpnProfile`, and prepares
 * provisioned profile texts for connecting. `parse_profile` and `parse_push_reply` cut their input
 * into lines or comma items and pass them to `parse_directives`. That function feeds each line to
 * `parse_line`, which gathers inline `<name>` blocks into a `Parse` and hands every other line to
 * `detail::apply_directive`. Once all lines are read, `parse_directives` settles what had to wait
 * for the whole text: remote defaults, key decryption, the static key, ifconfig against topology,
 * redirect flags and route-nopull. `decrypt_inline_key` and `patch_openvpn_profile` edit the raw
 * text instead, and find the `<key>` block by the parser's own block rules.
 */
#include "openvpn/config.hpp"

#include <algorithm>

#include <openssl/crypto.h>

#include "base/text.hpp"
#include "openvpn/config_directives.hpp"
#include "openvpn/pki.hpp"

namespace tarnlink::openvpn {

namespace {

constexpr std::string_view kStaticKeyBegin = "-----BEGIN OpenVPN Static key V1-----";
constexpr std::string_view kStaticKeyEnd = "-----END OpenVPN Static key V1-----";
// Two hex digits per byte, so 2 * 256 = 512 digits.
constexpr size_t kStaticKeyDigits = 2 * kStaticKeyLen;

// Inline blocks that would carry a check of the server this client does
// not make; a profile that has one is refused rather than run without it.
constexpr std::string_view kServerCheckBlocks[] = {"crl-verify", "peer-fingerprint"};

// Cuts at every line feed and returns views into `text`, so the caller must keep `text` alive. A
// text without a line feed gives one element, and empty text gives one empty line. A trailing line
// feed gives a final empty line: "a\nb\n" becomes "a", "b", "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Removes only one carriage return, and only at the very end.
std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Looks anywhere in the text for either the PKCS#8 encrypted header or the traditional PEM
// "Proc-Type" encryption header.
bool has_encryption_marker(std::string_view key_text) {
  return key_text.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos ||
         key_text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// Decrypts an encrypted key text with the trimmed passphrase.
Result<SecretString> decrypt_key_text(std::string_view key_text, std::optional<std::string_view> passphrase) {
  // A passphrase that is absent, empty or only whitespace gives MissingPassphrase, and no
  // decryption is attempted.
  std::string_view pass = passphrase ? text::trim_unicode(*passphrase) : std::string_view();
  if (pass.empty()) return fail(profile_error(ProfileError::missing_passphrase()));
  auto plain = decrypt_client_key(key_text, pass);
  if (!plain) return fail(profile_error(ProfileError::decrypt(plain.error().chain())));
  return std::move(*plain);
}

// The state of one parse beyond the record itself.
struct Parse {
  // `st` receives the directives. `block_name` is set only while inside a block, and `block_text`
  // collects that block's body.
  detail::DirectiveState st;
  std::optional<std::string> block_name;
  SecretString block_text;  // may be key text
  std::optional<SecretString> tls_auth_text;
  std::optional<SecretString> tls_crypt_text;
  // Inside PEM text that stands outside any block (a profile with a broken
  // <key> tag): such lines are never logged, as they may be key text.
  bool in_stray_pem = false;
};

// Stores a finished block. `ca` and `cert` are copied out as plain strings, while `key` is moved
// so it stays in wiped storage. tls-auth and tls-crypt text is held aside, because key-direction
// may appear later in the profile. A repeated block of the same name replaces the earlier one.
// Unknown names are dropped, and only the name is logged.
Result<void> close_block(Parse& ps) {
  const std::string& name = *ps.block_name;
  OpenVpnProfile& p = ps.st.profile;
  if (name == "ca") {
    p.ca = std::string(ps.block_text);
  } else if (name == "cert") {
    p.cert = std::string(ps.block_text);
  } else if (name == "key") {
    p.key = std::move(ps.block_text);
  } else if (name == "tls-auth") {
    ps.tls_auth_text = std::move(ps.block_text);
  } else if (name == "tls-crypt") {
    ps.tls_crypt_text = std::move(ps.block_text);
  } else {
    detail::lg().debug("ovpn: ignoring inline <{}> block", name);
  }
  ps.block_name.reset();
  // Reassigned after the moves above, so the next block starts from an empty buffer and not from a
  // moved-from one.
  ps.block_text = SecretString();
  return {};
}

Result<void> parse_line(Parse& ps, std::string_view raw) {
  std::string_view line = text::trim_unicode(raw);
  // Inside a block, only the exact closing tag ends it. For "ca" that is the 5-character line
  // "</ca>". Comment-like lines and other tags are kept as body text.
  if (ps.block_name) {
    if (line.size() == ps.block_name->size() + 3 && line.starts_with("</") && line.ends_with('>') &&
        line.substr(2, ps.block_name->size()) == *ps.block_name)
      return close_block(ps);
    // Each body line is stored after trimming, so a blank line in the body becomes a bare line
    // feed.
    ps.block_text.append(line);
    ps.block_text.push_back('\n');
    return {};
  }
  // Blank lines and lines starting with "#" or ";" are skipped only outside blocks.
  if (line.empty() || line.front() == '#' || line.front() == ';') return {};
  // A closing tag met outside any block falls through as the directive name "</x>". The directive
  // table does not hold that name, so it is ignored.
  if (line.size() >= 2 && line.front() == '<' && line.back() == '>') {
    std::string_view name = line.substr(1, line.size() - 2);
    if (!name.starts_with('/')) {
      if (name == "connection") return fail(profile_error(ProfileError::unsupported("<connection>")));
      for (std::string_view check : kServerCheckBlocks)
        if (name == check)
          return fail(profile_error(ProfileError::unsupported(
              fmt::format("<{}> (a check of the server that this client does not make)", name))));
      // Starts a block. The body then collects until the matching closing tag.
      ps.block_name = std::string(name);
      ps.block_text = SecretString();
      return {};
    }
  }
  std::vector<std::string_view> tokens = text::split_unicode_space(line);
  std::string_view name = tokens.front();
  std::span<const std::string_view> args(tokens.data() + 1, tokens.size() - 1);

  // The flag is set before `quiet` is read and cleared after, so the BEGIN line, the END line and
  // every line between them are logged quietly.
  if (name.starts_with("-----BEGIN")) ps.in_stray_pem = true;
  bool quiet = ps.in_stray_pem;
  if (name.starts_with("-----END")) ps.in_stray_pem = false;
  return detail::apply_directive(ps.st, name, args, quiet);
}

}  // namespace

// Each copy wipes its own bytes when destroyed.
StaticKey::~StaticKey() { crypto::secure_wipe(key); }

void append_debug(std::string& out, const StaticKey& k) {
  DebugStruct s(out, "StaticKey");
  // The key bytes are never formatted; a fixed placeholder stands in their place.
  s.field("key", std::string_view("<256 bytes>")).field("direction", k.direction);
  s.finish();
}

std::string_view to_name(ProfileError::Kind k) {
  using K = ProfileError::Kind;
  switch (k) {
    case K::Unsupported:
      return "Unsupported";
    case K::Missing:
      return "Missing";
    case K::Malformed:
      return "Malformed";
    case K::MissingPassphrase:
      return "MissingPassphrase";
    case K::Decrypt:
      return "Decrypt";
    case K::Continuation:
      return "Continuation";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

void append_debug(std::string& out, const ProfileError& e) {
  out.append(to_name(e.kind));
  // These two kinds carry empty text, so they print without parentheses.
  if (e.kind == ProfileError::Kind::MissingPassphrase || e.kind == ProfileError::Kind::Continuation) return;
  out.push_back('(');
  debug_append_text(out, e.text);
  out.push_back(')');
}

Error profile_error(ProfileError e) { return Error::typed(std::move(e)); }

const ProfileError* as_profile_error(const Error& e) { return e.as<ProfileError>(); }

// Checks every line with ASCII trimming. An empty text returns true.
bool looks_like_openvpn(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (text::iequals_ascii(text::trim(line), "[Interface]")) return false;
  }
  return true;
}

Result<OpenVpnProfile> parse_profile(std::string_view text, std::optional<std::string_view> passphrase) {
  std::vector<std::string_view> lines = split_lines(text);
  for (auto& l : lines) l = drop_cr(l);
  return parse_directives(lines, passphrase);
}

Result<OpenVpnProfile> parse_push_reply(std::string_view message) {
  constexpr std::string_view kPrefix = "PUSH_REPLY,";
  if (!message.starts_with(kPrefix)) return fail(profile_error(ProfileError::malformed("not a PUSH_REPLY")));
  std::vector<std::string_view> items;
  std::string_view rest = message.substr(kPrefix.size());
  for (;;) {
    size_t comma = rest.find(',');
    items.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return parse_directives(items, std::nullopt);
}

Result<OpenVpnProfile> parse_directives(const std::vector<std::string_view>& lines,
                                        std::optional<std::string_view> passphrase) {
  Parse ps;
  for (std::string_view line : lines) TL_TRY(parse_line(ps, line));
  // Input that ends inside a block is refused, and the error names that block.
  if (ps.block_name)
    return fail(profile_error(ProfileError::malformed(fmt::format("unterminated <{}> block", *ps.block_name))));

  detail::DirectiveState& st = ps.st;
  OpenVpnProfile& p = st.profile;

  // Defaults are resolved only after every line is read, so "port" and "proto" apply even when
  // they come after "remote". The order is the remote's own value, then the directive, then
  // 1194/UDP. "remote h" followed by "port 443" gives h:443 over UDP.
  p.remotes.reserve(st.remotes.size());
  for (auto& r : st.remotes)
    p.remotes.push_back(Remote{std::move(r.host), r.port.value_or(st.default_port.value_or(1194)),
                               r.proto.value_or(st.default_proto.value_or(Transport::Udp))});

  // Runs after all lines, so a passphrase is needed only when the final key block carries an
  // encryption header.
  if (p.key && has_encryption_marker(*p.key)) p.key = TL_TRY(decrypt_key_text(*p.key, passphrase));

  // tls-crypt wins when both are present, and its direction is fixed at 1. tls-auth takes
  // key-direction from anywhere in the profile, or none.
  if (ps.tls_crypt_text) {
    p.tls_wrap.emplace(TlsWrap::Crypt, TL_TRY(parse_static_key(*ps.tls_crypt_text, 1)));
  } else if (ps.tls_auth_text) {
    p.tls_wrap.emplace(TlsWrap::Auth, TL_TRY(parse_static_key(*ps.tls_auth_text, st.key_direction)));
  }

  if (st.ifconfig) {
    auto [a, b] = *st.ifconfig;
    if (p.topology == Topology::Subnet) {
      if (!st.route_gateway) return fail(profile_error(ProfileError::malformed("topology subnet needs route-gateway")));
      p.ipv4 = Ipv4Settings{a, b, *st.route_gateway, false};
    } else {
      p.ipv4 = Ipv4Settings{a, net::Ipv4Addr(255, 255, 255, 255), b, true};
    }
  }

  // IPv4 is on by default. "ipv6" adds IPv6 and "!ipv4" removes IPv4. Families are pushed in enum
  // order, so the list is sorted. "!ipv4" alone leaves an empty list, which is still present and
  // not absent.
  if (st.redirect_flags) {
    bool v4 = true, v6 = false;
    for (const auto& flag : *st.redirect_flags) {
      if (flag == "ipv6") {
        v6 = true;
      } else if (flag == "!ipv4") {
        v4 = false;
      } else if (flag != "def1" && flag != "local" && flag != "autolocal" && flag != "bypass-dhcp" &&
                 flag != "bypass-dns" && flag != "block-local") {
        detail::lg().debug("ovpn: ignoring redirect-gateway flag {}", dbg(flag));
      }
    }
    std::vector<IpFamily> families;
    if (v4) families.push_back(IpFamily::Ipv4);
    if (v6) families.push_back(IpFamily::Ipv6);
    p.redirect_gateway = std::move(families);
  }

  // Runs last, so route-nopull drops pushed routes, DNS and redirect no matter where it appears.
  // Remotes and the ipv4/ipv6 settings stay.
  if (p.route_nopull) {
    p.routes.clear();
    p.routes_ipv6.clear();
    p.dns_servers.clear();
    p.search_domains.clear();
    p.redirect_gateway.reset();
  }
  return std::move(p);
}

// Before BEGIN, only blank or "#" lines are allowed. After it, blank lines are skipped and digits
// are joined across lines; END stops the read. Without END, the digits read so far still count.
// For example, 16 lines of 32 digits make 512.
Result<StaticKey> parse_static_key(std::string_view text, std::optional<uint8_t> direction) {
  auto malformed = [](std::string t) { return fail(profile_error(ProfileError::malformed(std::move(t)))); };
  SecretString digits;
  bool begun = false;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = text::trim_unicode(drop_cr(raw));
    if (!begun) {
      if (line.empty() || line.starts_with('#')) continue;
      if (line != kStaticKeyBegin) return malformed("static key is missing its BEGIN header");
      begun = true;
      continue;
    }
    if (line.empty()) continue;
    if (line.starts_with('-')) {
      if (line == kStaticKeyEnd) break;
      return malformed("static key has a stray delimiter");
    }
    digits.append(line);
  }
  // Covers empty and comment-only text.
  if (!begun) return malformed("static key is empty");
  if (digits.size() != kStaticKeyDigits)
    return malformed(fmt::format("static key must be {} hex characters, found {}", kStaticKeyDigits, digits.size()));
  StaticKey key;
  size_t len = 0;
  // A separator argument of '\0' means digits run without separators. A non-hex digit makes the
  // call fail, and `len` must equal all 256 bytes.
  if (OPENSSL_hexstr2buf_ex(key.key.data(), key.key.size(), &len, digits.c_str(), '\0') != 1 || len != kStaticKeyLen)
    return malformed("static key is not hexadecimal");
  key.direction = direction;
  return key;
}

// Checks in order: remote, ca, cert, key. `ca` must contain a PEM certificate header. A missing
// cert is allowed only when there is also no key and auth-user-pass is set. A key without a cert
// fails as "cert", and a cert without a key fails as "key".
Result<void> check_required_options(const OpenVpnProfile& p) {
  auto missing = [](std::string_view what) { return fail(profile_error(ProfileError::missing(std::string(what)))); };
  if (p.remotes.empty()) return missing("remote");
  if (!p.ca || p.ca->find("BEGIN CERTIFICATE") == std::string::npos) return missing("ca");
  if (!p.cert && !(!p.key && p.auth_user_pass)) return missing("cert");
  if (p.cert && !p.key) return missing("key");
  return {};
}

Cipher effective_cipher(const OpenVpnProfile& p) {
  if (p.data_ciphers_fallback) return *p.data_ciphers_fallback;
  if (p.cipher) return *p.cipher;
  if (p.data_ciphers && !p.data_ciphers->empty()) return p.data_ciphers->front();
  return Cipher::Aes128Cbc;
}

namespace {

// Where "<key>" and "</key>" stand as whole lines (trimmed, as the parser
// sees them): the offset of the opening tag's line end, and the offset at
// which the closing tag's line begins. A profile that names the block more
// than once gives the last, the one the parser keeps.
struct KeyBlockSpan {
  size_t body_begin = 0;  // just after the line feed that ends the "<key>" line
  size_t body_end = 0;    // the start of the "</key>" line
};

// Walks the text by byte offsets with the parser's block rules. Inside `<key>`, only "</key>"
// closes it; inside another block, only that block's closing tag does. Outside blocks, "<key>"
// opens the key block and any other tag skips its block. A later key block replaces an earlier
// span.
Result<std::optional<KeyBlockSpan>> find_key_block(std::string_view text) {
  std::optional<size_t> body_begin;
  std::optional<KeyBlockSpan> last;
  // Blocks other than <key> are skipped whole, as the parser skips them: a
  // "<key>" line inside a <ca> block is no tag.
  std::optional<std::string> other_block;
  size_t pos = 0;
  // With no final line feed, `next` becomes size + 1, so the last line is visited once and the
  // loop ends. For "a\n": "a" at offset 0, then the empty line at offset 2, then the loop exits.
  while (pos <= text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t next = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    std::string_view line = text::trim_unicode(drop_cr(text.substr(pos, end - pos)));
    if (body_begin) {
      if (line == "</key>") {
        last = KeyBlockSpan{*body_begin, pos};
        body_begin.reset();
      }
    } else if (other_block) {
      if (line.size() == other_block->size() + 3 && line.starts_with("</") && line.ends_with('>') &&
          line.substr(2, other_block->size()) == *other_block)
        other_block.reset();
    } else if (line == "<key>") {
      // Clamped so that "<key>" as the last line, with no line feed, points at the end of the text
      // and not past it.
      body_begin = std::min(next, text.size());
    } else if (line.size() >= 2 && line.front() == '<' && line.back() == '>' && line[1] != '/' &&
               !line.starts_with("#") && !line.starts_with(";")) {
      other_block = std::string(line.substr(1, line.size() - 2));
    }
    pos = next;
  }
  if (body_begin) return fail(profile_error(ProfileError::malformed("unterminated <key> block")));
  return last;
}

}  // namespace

// Returns the text unchanged when there is no `<key>` block or its body is unencrypted. Otherwise
// only the body is replaced. Everything up to `body_begin`, including the "<key>" line, and
// everything from the "</key>" line on is kept byte for byte.
Result<SecretString> decrypt_inline_key(std::string_view text, std::optional<std::string_view> passphrase) {
  auto span = TL_TRY(find_key_block(text));
  if (!span) return SecretString(text);
  std::string_view body = text.substr(span->body_begin, span->body_end - span->body_begin);
  if (!has_encryption_marker(body)) return SecretString(text);
  SecretString plain = TL_TRY(decrypt_key_text(body, passphrase));
  SecretString out;
  out.reserve(text.size() + plain.size());
  out.append(text.substr(0, span->body_begin));
  // The plaintext is trimmed and then given a single line feed, so "</key>" still starts its own
  // line.
  out.append(text::trim_unicode(plain));
  out.push_back('\n');
  out.append(text.substr(span->body_end));
  return out;
}

Result<SecretString> patch_openvpn_profile(std::string_view text, std::optional<std::string_view> passphrase,
                                           const std::vector<net::IpAddr>& resolvers) {
  SecretString out = TL_TRY(decrypt_inline_key(text, passphrase));
  // Ends the text with a line feed so that appended lines are not joined to its last line.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  bool blocks_ipv6 = false, names_dns = false;
  for (std::string_view raw : split_lines(out)) {
    std::string_view line = text::trim_unicode(drop_cr(raw));
    if (line.starts_with('#') || line.starts_with(';')) continue;
    auto tokens = text::split_unicode_space(line);
    if (tokens.empty()) continue;
    if (tokens[0] == "block-ipv6") blocks_ipv6 = true;
    // DNS6 counts too, so a profile that names only IPv6 servers gets no IPv4 resolver lines
    // added.
    if (tokens[0] == "dhcp-option" && tokens.size() >= 2 &&
        (text::iequals_ascii(tokens[1], "DNS") || text::iequals_ascii(tokens[1], "DNS6")))
      names_dns = true;
  }
  if (!blocks_ipv6) out.append("block-ipv6\n");
  if (!names_dns) {
    // Only IPv4 resolvers are written; with none, nothing is added.
    for (const auto& r : resolvers)
      if (r.is_v4()) out.append(fmt::format("dhcp-option DNS {}\n", r.v4()));
  }
  return out;
}

}  // namespace tarnlink::openvpn
