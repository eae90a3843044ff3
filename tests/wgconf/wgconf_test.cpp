/*
 * Tests the wg-quick style config parser. parse_wg_config turns text into a WgConfig, or fails
 * with an error that carries a WgConfigError, either missing(field) or invalid(key, value).
 * Helpers build the inputs: full_text gives a complete config with a chosen line ending, minimal
 * gives only the required keys plus extra lines for each section, and error_of pulls the typed
 * error out of a failed Result. Cases cover headers, comments, repeated keys, trimming, numeric
 * ranges, key checks, list merging, the IPv4-only copy and redaction. The last test points the
 * global logger at a file, then resets it before reading the file back.
 */
#include "wgconf/wgconf.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/debug.hpp"
#include "log/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace tarnlink::wgconf {
namespace {

// Base64 of bytes 0..31, of bytes 100..131, and of 32 bytes 0xff.
constexpr const char* kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kKeyB = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
constexpr const char* kKeyC = "//////////////////////////////////////////8=";

// Fills the key with consecutive bytes starting at first, wrapping through the uint8_t cast.
// bytes_from(0) and bytes_from(100) are the decoded forms of kKeyA and kKeyB.
WgKey bytes_from(uint8_t first) {
  WgKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

// Every line ends with eol except the last, so a text with no final newline is also covered. With
// "\r\n" the parser must keep the carriage return out of each value.
std::string full_text(std::string_view eol = "\n") {
  std::string t;
  auto line = [&](std::string_view l) {
    t += l;
    t += eol;
  };
  line("[Interface]");
  line(std::string("PrivateKey = ") + kKeyA);
  line("Address = 10.66.0.2/32, fd00::2/128");
  line("DNS = 10.64.0.1, fd00::53");
  line("MTU = 1380");
  line("");
  line("[Peer]");
  line(std::string("PublicKey = ") + kKeyB);
  line(std::string("PresharedKey = ") + kKeyC);
  line("Endpoint = vpn.example.test:51820");
  line("AllowedIPs = 0.0.0.0/0, ::/0");
  t += "PersistentKeepalive = 25";  // no final line feed
  return t;
}

// Expects a failure. On an unexpected success it still records the test failure and returns a
// default error, so the caller's comparison fails instead of dereferencing an empty error. An
// error of another type prints its chain.
WgConfigError error_of(const Result<WgConfig>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  const auto* e = r.error().as<WgConfigError>();
  EXPECT_NE(e, nullptr) << r.error().chain();
  return e ? *e : WgConfigError{};
}

// The required keys, to which a case adds its own lines.
std::string minimal(std::string_view iface_extra, std::string_view peer_extra) {
  return fmt::format("[Interface]\nPrivateKey = {}\nAddress = 10.0.0.2/24\n{}\n[Peer]\nPublicKey = {}\nEndpoint = 1.2.3.4:51820\n{}\n",
                     kKeyA, iface_extra, kKeyB, peer_extra);
}

TEST(WgConfig, FullExampleWithCrLfAndLfAlike) {
  // The same text with LF and then CRLF endings must give identical fields, so no trailing "\r"
  // may survive into the endpoint or the keepalive number.
  for (std::string_view eol : {"\n", "\r\n"}) {
    auto r = parse_wg_config(full_text(eol));
    ASSERT_TRUE(r) << r.error().chain();
    const WgConfig& c = *r;
    EXPECT_EQ(c.private_key.bytes(), bytes_from(0));
    EXPECT_EQ(c.public_key, bytes_from(100));
    ASSERT_TRUE(c.preshared_key);
    // The preshared key must decode to all 0xff bytes, built here by filling a WgKey.
    EXPECT_EQ(c.preshared_key->bytes(), WgKey{[] {
                WgKey k;
                k.fill(0xff);
                return k;
              }()});
    ASSERT_EQ(c.addresses.size(), 2u);
    // Explicit prefixes round-trip through to_string unchanged; only a bare address gets a
    // full-length prefix.
    EXPECT_EQ(c.addresses[0].to_string(), "10.66.0.2/32");
    EXPECT_EQ(c.addresses[1].to_string(), "fd00::2/128");
    ASSERT_EQ(c.dns.size(), 2u);
    EXPECT_EQ(c.dns[0].to_string(), "10.64.0.1");
    EXPECT_EQ(c.dns[1].to_string(), "fd00::53");
    EXPECT_EQ(c.mtu, std::optional<uint16_t>(1380));
    EXPECT_EQ(c.endpoint, "vpn.example.test:51820");
    ASSERT_EQ(c.allowed_ips.size(), 2u);
    EXPECT_EQ(c.allowed_ips[0].to_string(), "0.0.0.0/0");
    EXPECT_EQ(c.allowed_ips[1].to_string(), "::/0");
    EXPECT_EQ(c.persistent_keepalive, std::optional<uint16_t>(25));
  }
}

TEST(WgConfig, HeadersCaseCommentsAndRepeatedPeer) {
  // Headers match in any letter case and "#" starts a comment anywhere on a line. "[ Peer ]" with
  // inner spaces is not a header, so the PublicKey after it stays under [Interface], where it is
  // not taken. Repeated [Peer] sections merge: PublicKey and Endpoint keep the last value, and
  // AllowedIPs accumulate. A trailing comma adds no empty entry, and tabs and spaces around the
  // endpoint are trimmed.
  std::string text = fmt::format(
      "# leading comment\n"
      "[interface]\n"
      "privatekey={}   # trailing comment\n"
      "ADDRESS = 10.0.0.2\n"
      "[ Peer ]\n"  // not a header: malformed line, section stays [Interface]
      "PublicKey = {}\n"
      "[PEER]\n"
      "PublicKey = {}\n"
      "AllowedIPs = 10.0.0.0/8 # the office\n"
      "Endpoint = old:1\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "AllowedIPs = 192.168.0.0/16,\n"
      "Endpoint = \t new.example:2 \n",
      kKeyA, kKeyC, kKeyC, kKeyB);
  auto r = parse_wg_config(text);
  ASSERT_TRUE(r) << r.error().chain();
  // The last [Peer] section's key wins; kKeyC from the earlier sections is discarded.
  EXPECT_EQ(r->public_key, bytes_from(100));
  EXPECT_EQ(r->endpoint, "new.example:2");
  ASSERT_EQ(r->allowed_ips.size(), 2u);
  EXPECT_EQ(r->allowed_ips[0].to_string(), "10.0.0.0/8");
  EXPECT_EQ(r->allowed_ips[1].to_string(), "192.168.0.0/16");
  ASSERT_EQ(r->addresses.size(), 1u);
  // A bare IPv4 address is given a /32 prefix.
  EXPECT_EQ(r->addresses[0].to_string(), "10.0.0.2/32");
  EXPECT_FALSE(r->preshared_key);
  EXPECT_FALSE(r->mtu);
  EXPECT_FALSE(r->persistent_keepalive);
}

TEST(WgConfig, UnicodeWhiteSpaceIsTrimmed) {
  // NO-BREAK SPACE and IDEOGRAPHIC SPACE around a value, NEL at a line end.
  std::string text = minimal("MTU =\xc2\xa0" "1280\xe3\x80\x80\xc2\x85", "");
  // If only ASCII blanks were trimmed, multi-byte residue would stay in the MTU text and the parse
  // would fail with an invalid MTU, as "13 80" does.
  auto r = parse_wg_config(text);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->mtu, std::optional<uint16_t>(1280));
}

// A label printed on failure, the config text, and the field name the error must report.
struct MissingCase {
  const char* name;
  std::string text;
  const char* field;
};

// Missing fields are reported in a fixed order: PrivateKey, PublicKey, Endpoint, then Address.
// Each case supplies every field before the expected one, so its first gap is the one reported;
// empty text therefore reports PrivateKey.
TEST(WgConfig, MissingFieldsInOrder) {
  std::string priv = std::string("PrivateKey = ") + kKeyA + "\n";
  std::string pub = std::string("PublicKey = ") + kKeyB + "\n";
  // A key placed before any header, or in the wrong section, counts as absent. An Address made of
  // a lone comma yields no entries and so counts as missing.
  const MissingCase cases[] = {
      {"empty", "", "PrivateKey"},
      {"private key before any header", priv + "[Interface]\nAddress = 10.0.0.2\n[Peer]\n" + pub + "Endpoint = a:1\n",
       "PrivateKey"},
      {"public key under [Interface]", "[Interface]\n" + priv + pub + "Address = 10.0.0.2\n[Peer]\nEndpoint = a:1\n",
       "PublicKey"},
      {"only the two keys", "[Interface]\n" + priv + "[Peer]\n" + pub, "Endpoint"},
      {"keys and endpoint", "[Interface]\n" + priv + "[Peer]\n" + pub + "Endpoint = a:1\n", "Address"},
      {"address of a lone comma", "[Interface]\n" + priv + "Address = ,\n[Peer]\n" + pub + "Endpoint = a:1\n",
       "Address"},
  };
  for (const auto& c : cases) {
    auto e = error_of(parse_wg_config(c.text));
    EXPECT_EQ(e, WgConfigError::missing(c.field)) << c.name;
  }
  // An empty Endpoint value counts as present.
  auto r = parse_wg_config("[Interface]\n" + priv + "Address = 10.0.0.2\n[Peer]\n" + pub + "Endpoint =\n");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->endpoint, "");
}

// Extra lines for minimal's two sections and the exact error the parse must return.
struct InvalidCase {
  std::string iface_extra, peer_extra;
  WgConfigError expected;
};

TEST(WgConfig, InvalidValuesStopParsing) {
  const std::string short31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
  const std::string long33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
  const std::string unpadded = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  const std::string spare_bits = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=";
  const InvalidCase cases[] = {
      {"Address = 10.0.0.2/24, 10.0.0.300/24", "", WgConfigError::invalid("Address", "10.0.0.300/24")},
      {"Address = 10.0.0.0/33", "", WgConfigError::invalid("Address", "10.0.0.0/33")},
      {"", "AllowedIPs = 10.0.0.0/8, nonsense", WgConfigError::invalid("AllowedIPs", "nonsense")},
      {"MTU = 70000", "", WgConfigError::invalid("MTU", "70000")},
      {"MTU = 65536", "", WgConfigError::invalid("MTU", "65536")},
      {"MTU = -1", "", WgConfigError::invalid("MTU", "-1")},
      {"MTU =", "", WgConfigError::invalid("MTU", "")},
      {"MTU = +", "", WgConfigError::invalid("MTU", "+")},
      {"MTU = 13 80", "", WgConfigError::invalid("MTU", "13 80")},
      {"", "PersistentKeepalive = 1e3", WgConfigError::invalid("PersistentKeepalive", "1e3")},
      {"", "PersistentKeepalive = 65536", WgConfigError::invalid("PersistentKeepalive", "65536")},
      {"", "PublicKey = " + short31, WgConfigError::invalid("PublicKey", short31)},
      {"", "PublicKey = " + long33, WgConfigError::invalid("PublicKey", long33)},
      {"", "PublicKey = " + unpadded, WgConfigError::invalid("PublicKey", unpadded)},
      {"", "PublicKey = " + spare_bits, WgConfigError::invalid("PublicKey", spare_bits)},
      // Secret keys are named, their values never shown.
      {"PrivateKey = " + short31, "", WgConfigError::invalid("PrivateKey", "<redacted>")},
      {"", "PresharedKey = " + spare_bits, WgConfigError::invalid("PresharedKey", "<redacted>")},
  };
  // Each case runs against minimal's base text, so only the added line can cause the failure.
  for (const auto& c : cases) {
    auto r = parse_wg_config(minimal(c.iface_extra, c.peer_extra));
    auto e = error_of(r);
    EXPECT_EQ(e, c.expected) << c.iface_extra << c.peer_extra;
    if (!r) {
      // The Result's message must equal the formatted WgConfigError, so the message adds nothing
      // beyond it, including no secret key text.
      EXPECT_EQ(r.error().message(), fmt::format("{}", c.expected));
    }
  }
  // A bad value fails even when a required field is missing as well.
  EXPECT_EQ(error_of(parse_wg_config("[Interface]\nMTU = x\n")), WgConfigError::invalid("MTU", "x"));
}

// Three forms of one error: plain formatting gives a sentence, dbg() gives a struct-like debug
// form with quoted strings, and "{:#}" prints the context chain.
TEST(WgConfig, ErrorTextsAndDebugForms) {
  auto missing = WgConfigError::missing("Endpoint");
  auto invalid = WgConfigError::invalid("MTU", "70000");
  EXPECT_EQ(fmt::format("{}", missing), "missing required field: Endpoint");
  EXPECT_EQ(fmt::format("{}", invalid), "invalid value for MTU: 70000");
  EXPECT_EQ(fmt::format("{}", dbg(missing)), "Missing(\"Endpoint\")");
  EXPECT_EQ(fmt::format("{}", dbg(invalid)), "Invalid { key: \"MTU\", value: \"70000\" }");
  // Error::typed wraps the WgConfigError so context() can prefix it; "{:#}" joins context and
  // cause with ": " on one line.
  auto err = Error::typed(invalid).context("parsing the provisioned wg-quick config");
  EXPECT_EQ(fmt::format("{:#}", err), "parsing the provisioned wg-quick config: invalid value for MTU: 70000");
}

// Accepted number forms include a leading '+', leading zeros, and both ends of 0..65535. A
// repeated MTU keeps the last value, and a key not given stays std::nullopt.
TEST(WgConfig, ValuesOfTheSmallFields) {
  struct Case {
    std::string iface_extra, peer_extra;
    std::optional<uint16_t> mtu, keepalive;
  } cases[] = {
      {"MTU = +1380", "", 1380, std::nullopt},
      {"MTU = 0", "", 0, std::nullopt},
      {"MTU = 0001420", "", 1420, std::nullopt},
      {"MTU = 65535", "", 65535, std::nullopt},
      {"MTU = 1280\nMTU = 1400", "", 1400, std::nullopt},
      {"", "PersistentKeepalive = 0", std::nullopt, 0},
      {"", "PersistentKeepalive = 15", std::nullopt, 15},
      {"", "PersistentKeepalive = 65535", std::nullopt, 65535},
  };
  for (const auto& c : cases) {
    auto r = parse_wg_config(minimal(c.iface_extra, c.peer_extra));
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->mtu, c.mtu) << c.iface_extra;
    EXPECT_EQ(r->persistent_keepalive, c.keepalive) << c.peer_extra;
  }
}

TEST(WgConfig, AddressAndDnsLists) {
  // Address lines accumulate across repeats, and "Address = ," adds nothing. DNS entries that are
  // not IP addresses are dropped without error, here "resolver" and the empty entry after the
  // trailing comma; a bad Address or AllowedIPs entry would fail instead.
  auto r = parse_wg_config(minimal("Address = 10.0.0.3/24, fd00::2/64\nAddress = ,\nDNS = 1.1.1.1, resolver, 8.8.8.8,",
                                   "AllowedIPs = 10.1.0.0/16 # office\nAllowedIPs = fd00::/8"));
  ASSERT_TRUE(r) << r.error().chain();
  std::vector<std::string> addrs, dns, allowed;
  for (auto& a : r->addresses) addrs.push_back(a.to_string());
  for (auto& a : r->dns) dns.push_back(a.to_string());
  for (auto& a : r->allowed_ips) allowed.push_back(a.to_string());
  // Entries keep text order, so minimal's base Address comes first.
  EXPECT_EQ(addrs, (std::vector<std::string>{"10.0.0.2/24", "10.0.0.3/24", "fd00::2/64"}));
  EXPECT_EQ(dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.1.0.0/16", "fd00::/8"}));
  // Host bits stay with the address.
  EXPECT_EQ(r->addresses[0].addr().to_string(), "10.0.0.2");
}

// parse_net_entry parses one "addr[/prefix]" entry and uses the key name only for errors. A
// missing prefix becomes the family's full length, /0 keeps the host bits, and a prefix wider than
// the family is invalid under that key.
TEST(WgConfig, NetEntry) {
  EXPECT_EQ(parse_net_entry("Address", "10.0.0.2")->to_string(), "10.0.0.2/32");
  EXPECT_EQ(parse_net_entry("Address", "fd00::2")->to_string(), "fd00::2/128");
  EXPECT_EQ(parse_net_entry("AllowedIPs", "10.9.8.7/0")->to_string(), "10.9.8.7/0");
  auto bad = parse_net_entry("AllowedIPs", "fd00::/129");
  ASSERT_FALSE(bad);
  EXPECT_EQ(*bad.error().as<WgConfigError>(), WgConfigError::invalid("AllowedIPs", "fd00::/129"));
}

TEST(WgConfig, Ipv4OnlyCopy) {
  auto r = parse_wg_config(full_text());
  ASSERT_TRUE(r);
  // ipv4_only_config keeps only IPv4 entries in addresses, dns and allowed_ips and copies every
  // other field. The copy differs from the original here, and applying it twice changes nothing.
  WgConfig v4 = ipv4_only_config(*r);
  ASSERT_EQ(v4.addresses.size(), 1u);
  EXPECT_EQ(v4.addresses[0].to_string(), "10.66.0.2/32");
  ASSERT_EQ(v4.dns.size(), 1u);
  EXPECT_EQ(v4.dns[0].to_string(), "10.64.0.1");
  ASSERT_EQ(v4.allowed_ips.size(), 1u);
  EXPECT_EQ(v4.allowed_ips[0].to_string(), "0.0.0.0/0");
  EXPECT_NE(v4, *r);
  EXPECT_EQ(ipv4_only_config(v4), v4);
  EXPECT_EQ(v4.private_key, r->private_key);
  EXPECT_EQ(v4.public_key, r->public_key);
  EXPECT_EQ(v4.preshared_key, r->preshared_key);
  EXPECT_EQ(v4.endpoint, r->endpoint);
  EXPECT_EQ(v4.mtu, r->mtu);
  EXPECT_EQ(v4.persistent_keepalive, r->persistent_keepalive);

  // IPv6-only Address and AllowedIPs become empty lists.
  auto six = parse_wg_config(minimal("", "AllowedIPs = ::/0").replace(
      minimal("", "").find("10.0.0.2/24"), std::string_view("10.0.0.2/24").size(), "fd00::2/64"));
  // The replace swaps minimal's one IPv4 Address for fd00::2/64, and AllowedIPs is IPv6 only. Its
  // offset is taken from minimal("", "") because the Address line comes before any extras, so the
  // offset is the same in both texts. Filtering then leaves empty lists rather than failing.
  ASSERT_TRUE(six) << six.error().chain();
  WgConfig six4 = ipv4_only_config(*six);
  EXPECT_TRUE(six4.addresses.empty());
  EXPECT_TRUE(six4.allowed_ips.empty());
}

// redact_key_like replaces key-shaped base64 runs with "<redacted>" and leaves brackets, words and
// short numbers as they are.
TEST(WgConfig, RedactsKeyLikeText) {
  EXPECT_EQ(redact_key_like("[ Peer ]"), "[ Peer ]");
  EXPECT_EQ(redact_key_like("PersistentKeepalive 25"), "PersistentKeepalive 25");
  EXPECT_EQ(redact_key_like(std::string("PrivateKey ") + kKeyA), "PrivateKey <redacted>");
  EXPECT_EQ(redact_key_like(std::string("key:") + kKeyB + " tail"), "key:<redacted> tail");
}

// Nothing of a private or preshared key reaches the log, even from lines
// that are malformed or whose key is unknown.
TEST(WgConfig, KeysNeverReachTheLog) {
  // Logging at trace level into this temporary file captures every message the parser writes
  // during the test.
  auto path = std::filesystem::temp_directory_path() / fmt::format("tlk-wgconf-log-{}.txt", ::testing::UnitTest::GetInstance()->random_seed());
  auto file = platform::OutputFile::create_truncate(path);
  ASSERT_TRUE(file);
  // log::init swaps the global sink and takes the file by move. The file is read back only after
  // logging is reinitialised below without an output file.
  log::init(log::Filter::parse("trace"), log::Style::Never, std::move(*file));
  // The first 40 characters of the real private key, used only as a search string.
  std::string secret_a = std::string(kKeyA).substr(0, 40);
  // Three traps come before the real private key: a "PrivateKey" line with no "=" whose value is a
  // 43-character prefix of kKeyC, and a whole key pasted alone, which splits at its padding "="
  // into an unknown key. The parse still succeeds, and the log must show both traps redacted.
  std::string text = fmt::format(
      "[Interface]\n"
      "PrivateKey {}\n"       // malformed: an unpadded key and no "="
      "{}\n"                  // a pasted key alone: splits at its padding "="
      "PrivateKey = {}\n"
      "Address = 10.0.0.2\n"
      "[Peer]\n"
      "PublicKey = {}\n"
      "Endpoint = a:1\n"
      "Junk line\n",
      std::string(kKeyC).substr(0, 43), kKeyC, kKeyA, kKeyB);
  auto r = parse_wg_config(text);
  ASSERT_TRUE(r) << r.error().chain();
  // A bad preshared key must fail without its text appearing in the log or the error.
  auto bad = parse_wg_config(minimal("", std::string("PresharedKey = ") + std::string(kKeyC).substr(0, 40)));
  ASSERT_FALSE(bad);
  log::init(log::Filter::parse("info"), log::Style::Never, std::nullopt);
  auto logged = platform::read_file(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(logged);
  EXPECT_NE(logged->find("wgconf: ignoring malformed line PrivateKey <redacted>"), std::string::npos) << *logged;
  EXPECT_NE(logged->find("wgconf: ignoring malformed line Junk line"), std::string::npos) << *logged;
  EXPECT_NE(logged->find("wgconf: ignoring key <redacted>\n"), std::string::npos) << *logged;
  // Searches use 30-character prefixes, and a lower-cased one, so a partial or case-folded copy of
  // a secret would still be caught.
  std::string lower_c = tarnlink::text::to_lower_ascii(std::string(kKeyC).substr(0, 30));
  for (const std::string& s : {std::string(kKeyC).substr(0, 30), lower_c, secret_a.substr(0, 30)}) {
    EXPECT_EQ(logged->find(s), std::string::npos) << s;
  }
  // kKeyC is written as a run of '/' characters, so "////" in the formatted error would mean part
  // of the preshared key leaked.
  EXPECT_EQ(fmt::format("{:#}", bad.error()).find("////"), std::string::npos);
}

}  // namespace
}  // namespace tarnlink::wgconf
