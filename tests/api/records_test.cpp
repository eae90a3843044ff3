/*
 * Checks the JSON readers and writer for server, protocol, certificate and auth-reply records, and
 * the Server helpers that work on read values. Each read goes through parse_json_text with a
 * reader function. A failure's chain() is compared word for word with an expected message that
 * ends in a line and column. The tables pin which keys are required, which camel-case aliases land
 * on which field, that a key given twice or beside its alias fails, and which nulls fall back to
 * defaults.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnlink::api {
namespace {

// Reads the whole text as one Server, so anything but white space after the record fails, as the
// trailing value case shows.
Result<Server> server(std::string_view json) { return parse_json_text<Server>(json, read_server); }

// Success maps to "<ok>", so a case expected to fail that read fine shows that marker in the
// mismatch rather than throwing on error().
std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().chain(); }

struct ReadCase {
  const char* name;
  const char* json;
  const char* error;  // nullptr: the read succeeds
};

TEST(ServerRead, AcceptsAndRejectsByTheFieldRules) {
  const ReadCase cases[] = {
      {"minimal", R"({"host":"a"})", nullptr},
      {"missing host", R"({"city":"x"})", "missing field `host` at line 1 column 12"},
      {"null host", R"({"host":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"null is_autoselect", R"({"host":"a","is_autoselect":null})",
       "invalid type: null, expected a boolean at line 1 column 32"},
      {"key and alias", R"({"host":"a","image_url":"u","imageUrl":"v"})",
       "duplicate field `image_url` at line 1 column 38"},
      {"same key twice", R"({"host":"a","host":"b"})", "duplicate field `host` at line 1 column 18"},
      {"alias twice", "{\"host\":\"a\",\n\"isAutoselect\":true,\"isAutoselect\":false}",
       "duplicate field `is_autoselect` at line 2 column 34"},
      {"string longitude", R"({"host":"a","longitude":"12"})",
       "invalid type: string, expected f64 at line 1 column 28"},
      {"null element in list", R"({"host":"a","protocols":["wireguard",null]})",
       "invalid type: null, expected a string at line 1 column 41"},
      {"number in list", R"({"host":"a","os":[1]})", "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"object for text", R"({"host":"a","city":{}})", "invalid type: map, expected a string at line 1 column 20"},
      {"array for record", R"(["a"])", "invalid type: sequence, expected struct Server at line 1 column 1"},
      {"resolver not an object", R"({"host":"a","dns_resolvers":["1.1.1.1"]})",
       "invalid type: string, expected struct DnsResolver at line 1 column 38"},
      {"trailing value", R"({"host":"a"} {})", "trailing characters at line 1 column 14"},
      {"cut short", R"({"host":"a",)", "EOF while parsing an object at line 1 column 12"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing white space", "{\"host\":\"a\"}\n\t \r\n", nullptr},
      {"unknown keys of any shape", R"({"x":{"y":[1,{"z":null}]},"host":"a","w":-1.5e3,"v":"\ud83d\ude00"})", nullptr},
      {"bad literal", R"({"host":"a","is_autoselect":tru})", "expected ident at line 1 column 32"},
      {"leading zero", R"({"host":"a","longitude":01})", "invalid number at line 1 column 26"},
      {"unquoted key", R"({host:"a"})", "key must be a string at line 1 column 2"},
      {"trailing comma", R"({"host":"a",})", "trailing comma at line 1 column 13"},
      {"raw control character", "{\"host\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"lone surrogate", R"({"host":"\udc00"})", "lone trailing surrogate in hex escape at line 1 column 15"},
      {"invalid UTF-8", "{\"host\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
  };
  // A case with no error prints the unexpected chain. The others compare the full chain, which
  // also catches a read that wrongly succeeded.
  for (const auto& c : cases) {
    auto r = server(c.json);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
    }
  }
}

TEST(ServerRead, FillsEveryFieldFromKeysAndAliases) {
  // Every field here is spelled by its camel-case alias where it has one, so each alias is shown
  // to reach its snake-case member.
  auto r = server(R"({
    "host": "de1.example.net", "country": "Germany", "city": "Berlin", "imageUrl": "https://img/de.png",
    "longitude": 12, "latitude": 52.52, "state": "BE", "isAutoselect": true,
    "protocols": ["wireguard", "open_vpn_udp"], "countryCode": "DE", "os": null, "eligibleTags": ["free"],
    "dnsResolver": "10.0.0.1", "dnsResolvers": [{"ip": "10.0.0.1", "protocol": "wireguard"}, {"ip": null}]
  })");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->host, "de1.example.net");
  EXPECT_EQ(r->image_url, "https://img/de.png");
  // An integer is accepted for a double field and compares equal to 12.0.
  EXPECT_EQ(r->longitude, 12.0);
  EXPECT_EQ(r->latitude, 52.52);
  EXPECT_TRUE(r->is_autoselect);
  EXPECT_EQ(r->protocols, (std::vector<std::string>{"wireguard", "open_vpn_udp"}));
  EXPECT_EQ(r->country_code, "DE");
  // A null list reads as empty instead of failing.
  EXPECT_TRUE(r->os.empty());
  EXPECT_EQ(r->eligible_tags, std::vector<std::string>{"free"});
  EXPECT_EQ(r->dns_resolver, "10.0.0.1");
  ASSERT_EQ(r->dns_resolvers.size(), 2u);
  // A resolver with a null ip and no protocol equals a default-built one.
  EXPECT_EQ(r->dns_resolvers[1], DnsResolver{});
}

TEST(ServerRead, MissingAndNullFieldsTakeDefaults) {
  // Null is accepted for list, optional text and optional number fields, unlike the required host
  // or the boolean is_autoselect in the table above.
  auto r = server(R"({"host":"h","protocols":null,"city":null,"longitude":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_autoselect);
  EXPECT_TRUE(r->protocols.empty());
  EXPECT_FALSE(r->city);
  EXPECT_FALSE(r->longitude);
  // With no protocols listed, supports is false for each protocol.
  EXPECT_FALSE(r->supports(Protocol::Wireguard));
  EXPECT_FALSE(r->supports(Protocol::OpenVpnUdp));
}

TEST(ServerList, OneFaultyServerFailsTheWholeList) {
  // One bad element fails the whole list. The reported column 30 is the closing brace of the
  // second object, so positions count across the whole text, not per element.
  auto ok = parse_json_text<std::vector<Server>>(R"([{"host":"a"},{"host":"b"}])", read_server_list);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  auto bad = parse_json_text<std::vector<Server>>(R"([{"host":"a"},{"hostname":"b"}])", read_server_list);
  EXPECT_EQ(error_of(bad), "missing field `host` at line 1 column 30");
}

TEST(ProtocolRead, NamesAndAlias) {
  // "openvpn" is an accepted spelling of OpenVpnUdp on read, and matching is case-sensitive.
  // json_name below gives only the canonical spellings.
  const std::pair<const char*, const char*> cases[] = {
      {R"("wireguard")", "Wireguard"},
      {R"("open_vpn_udp")", "OpenVpnUdp"},
      {R"("openvpn")", "OpenVpnUdp"},
      {R"("OpenVPN")",
       "unknown variant `OpenVPN`, expected one of `wireguard`, `open_vpn_udp`, `openvpn` at line 1 column 9"},
      {"null", "invalid type: null, expected variant identifier at line 1 column 4"},
  };
  for (const auto& [json, want] : cases) {
    auto r = parse_json_text<Protocol>(json, read_protocol);
    // Success is shown through to_name, so the want column holds either an enum name or an error
    // chain.
    EXPECT_EQ(r ? std::string(to_name(*r)) : r.error().chain(), want) << json;
  }
  EXPECT_EQ(json_name(Protocol::Wireguard), "wireguard");
  EXPECT_EQ(json_name(Protocol::OpenVpnUdp), "open_vpn_udp");
}

TEST(CertificateRead, FieldsAliasesAndRequiredCert) {
  // deviceToken and createdAt are aliases, and cert is required. Giving device_token under both
  // spellings fails as a duplicate, reported at column 44 where the second key ends.
  auto r = parse_json_text<CertificateDto>(
      R"({"cert":"[Interface]\n","deviceToken":"pw","type":"wg","protocol":"wireguard","createdAt":"2024"})",
      read_certificate);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cert, "[Interface]\n");
  EXPECT_EQ(r->device_token, "pw");
  EXPECT_EQ(r->type, "wg");
  EXPECT_EQ(r->created_at, "2024");
  EXPECT_EQ(error_of(parse_json_text<CertificateDto>(R"({"type":"x"})", read_certificate)),
            "missing field `cert` at line 1 column 12");
  EXPECT_EQ(error_of(parse_json_text<CertificateDto>(R"({"cert":"a","device_token":"x","deviceToken":"y"})",
                                                     read_certificate)),
            "duplicate field `device_token` at line 1 column 44");
}

TEST(AuthResponseRead, AccessTokenOrAlias) {
  // accessToken is an alias, and the unknown key extra is skipped.
  auto a = parse_json_text<AnonymousAuthResponse>(R"({"accessToken":"t1","extra":1})", read_auth_response);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->access_token, "t1");
  EXPECT_EQ(error_of(parse_json_text<AnonymousAuthResponse>("{}", read_auth_response)),
            "missing field `access_token` at line 1 column 2");
  EXPECT_EQ(error_of(parse_json_text<AnonymousAuthResponse>(R"({"access_token":5})", read_auth_response)),
            "invalid type: integer `5`, expected a string at line 1 column 17");
}

// label joins city and country with ", ", then falls back to whichever is set, then to host. A
// present but empty city still counts, giving ", France".
TEST(ServerLabel, CityCountryHostFallbacks) {
  Server s;
  s.host = "h1";
  EXPECT_EQ(s.label(), "h1");
  s.country = "France";
  EXPECT_EQ(s.label(), "France");
  s.city = "";
  EXPECT_EQ(s.label(), ", France");
  s.city = "Paris";
  EXPECT_EQ(s.label(), "Paris, France");
  s.country.reset();
  EXPECT_EQ(s.label(), "Paris");
}

TEST(ServerSupports, ExactJsonNamesOnly) {
  Server s;
  // Names must equal json_name exactly: neither the read alias "openvpn" nor a different case
  // matches.
  s.protocols = {"openvpn", "WireGuard"};
  EXPECT_FALSE(s.supports(Protocol::OpenVpnUdp));
  EXPECT_FALSE(s.supports(Protocol::Wireguard));
  s.protocols.push_back("open_vpn_udp");
  EXPECT_TRUE(s.supports(Protocol::OpenVpnUdp));
}

TEST(ServerResolvers, SplitTrimParseAndMatchProtocol) {
  struct Case {
    std::vector<DnsResolver> resolvers;
    Protocol protocol;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{"10.8.0.1, 10.8.0.2,", "open_vpn_udp"}}, Protocol::OpenVpnUdp, {"10.8.0.1", "10.8.0.2"}},
      {{{"  fd00::53 ", "wireguard"}}, Protocol::Wireguard, {"fd00::53"}},
      {{{"1.1.1.1;8.8.8.8", "wireguard"}}, Protocol::Wireguard, {}},
      {{{"1.1.1.1", "openvpn"}, {"1.1.1.2", "OPEN_VPN_UDP"}}, Protocol::OpenVpnUdp, {}},
      {{{"1.1.1.1", std::nullopt}, {std::nullopt, "wireguard"}}, Protocol::Wireguard, {}},
      {{{"1.1.1.1", "wireguard"}, {"9.9.9.9", "open_vpn_udp"}, {"1.1.1.1,,[::1]", "wireguard"}},
       Protocol::Wireguard,
       {"1.1.1.1", "1.1.1.1"}},
  };
  for (const auto& c : cases) {
    Server s;
    s.dns_resolvers = c.resolvers;
    std::vector<std::string> got;
    for (const auto& a : s.dns_resolvers_for(c.protocol)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.want) << debug_string(c.resolvers);
  }
}

TEST(ServerWrite, AllKeysInOrderAndReadsBack) {
  Server s;
  s.host = "h";
  s.city = "Zürich";
  s.longitude = 12;
  s.latitude = std::numeric_limits<double>::infinity();
  s.protocols = {"wireguard"};
  s.dns_resolvers = {{"1.1.1.1", std::nullopt}};
  std::string text = server_to_json(s).dump(2, ' ', false);
  // Every key is written in a fixed order. Absent optionals appear as null and empty lists as [].
  // The integer-valued longitude is written as 12.0, and the infinite latitude as null.
  EXPECT_EQ(text, R"({
  "host": "h",
  "country": null,
  "city": "Zürich",
  "image_url": null,
  "longitude": 12.0,
  "latitude": null,
  "state": null,
  "is_autoselect": false,
  "protocols": [
    "wireguard"
  ],
  "country_code": null,
  "os": [],
  "eligible_tags": [],
  "dns_resolver": null,
  "dns_resolvers": [
    {
      "ip": "1.1.1.1",
      "protocol": null
    }
  ]
})");
  // Reading the written text back gives the same record, except for the latitude that could not be
  // written.
  auto back = server(text);
  ASSERT_TRUE(back);
  Server want = s;
  want.latitude.reset();  // not finite: written as null
  EXPECT_EQ(*back, want);
}

TEST(ServerDebug, NamesFields) {
  DnsResolver d{"1.1.1.1", std::nullopt};
  // Optionals print as Some(...) or None.
  EXPECT_EQ(debug_string(d), R"(DnsResolver { ip: Some("1.1.1.1"), protocol: None })");
}

}  // namespace
}  // namespace tarnlink::api
