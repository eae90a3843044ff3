/*
 * Reads the provisioning API's records from a `JsonReader`, writes a `Server` back out as JSON,
 * and answers questions about a read `Server`. Each record has a table of field readers that is
 * handed to `read_record`, which matches keys and aliases, rejects duplicates and checks required
 * fields. The field readers are templates over a member pointer, so each table row stores into
 * exactly one member. Protocol names are matched and written only in their `json_name` form;
 * "openvpn" is accepted on reading alone.
 */
#include "api/records.hpp"

#include <cmath>

#include "base/text.hpp"

namespace tarnlink::api {

// Any value other than Wireguard maps to "open_vpn_udp"; `supports` and `dns_resolvers_for`
// compare against this text.
std::string_view json_name(Protocol p) { return p == Protocol::Wireguard ? "wireguard" : "open_vpn_udp"; }
std::string_view to_name(Protocol p) { return p == Protocol::Wireguard ? "Wireguard" : "OpenVpnUdp"; }

Result<Protocol> read_protocol(JsonReader& r) {
  // "variant identifier" names the wanted type in the invalid-type fault when the value is not a
  // string.
  std::string name = TL_TRY(r.read_string("variant identifier"));
  if (name == "wireguard") return Protocol::Wireguard;
  // `json_name` never gives "openvpn", so a protocol read from it is written back as
  // "open_vpn_udp".
  if (name == "open_vpn_udp" || name == "openvpn") return Protocol::OpenVpnUdp;
  // The string has already been read, so the fault's column points just past its closing quote.
  return fail(r.error_here(
      fmt::format("unknown variant `{}`, expected one of `wireguard`, `open_vpn_udp`, `openvpn`", name)));
}

namespace {

// Field readers that store into a member of the record (opt_text is in
// json_reader.hpp, for the stored files' records too).
template <auto Member, typename Rec>
Result<void> text_list(JsonReader& r, Rec& out) {
  // A null reads as the empty list, by `read_string_list`.
  out.*Member = TL_TRY(read_string_list(r));
  return {};
}

template <auto Member, typename Rec>
Result<void> opt_float(JsonReader& r, Rec& out) {
  // `take_null` consumes a null; anything else must be a JSON number, and a string or other kind
  // fails with `read_f64`'s invalid-type fault.
  if (TL_TRY(r.take_null())) {
    out.*Member = std::nullopt;
  } else {
    out.*Member = TL_TRY(r.read_f64());
  }
  return {};
}

template <auto Member, typename Rec>
Result<void> req_text(JsonReader& r, Rec& out) {
  // A null is not accepted here: the value must be a string.
  out.*Member = TL_TRY(r.read_string());
  return {};
}

template <auto Member, typename Rec>
Result<void> req_secret(JsonReader& r, Rec& out) {
  // The secret is read straight into wiped storage and never passes through a `std::string`.
  out.*Member = TL_TRY(r.read_secret_string());
  return {};
}

Result<void> read_autoselect(JsonReader& r, Server& s) {
  s.is_autoselect = TL_TRY(r.read_bool());
  return {};
}

Result<void> read_resolvers(JsonReader& r, Server& s) {
  // With null_is_empty set, a null `dns_resolvers` reads as the empty list; each element is read
  // as a `DnsResolver` record.
  s.dns_resolvers = TL_TRY(read_list<DnsResolver>(r, read_dns_resolver, true));
  return {};
}

// Both fields are optional, so `{}` reads as a resolver with neither; `dns_resolvers_for` skips
// such entries.
constexpr FieldReader<DnsResolver> kResolverFields[] = {
    {"ip", "", false, opt_text<&DnsResolver::ip>},
    {"protocol", "", false, opt_text<&DnsResolver::protocol>},
};

// A row's index is its bit in `read_record`'s seen mask. Only `host` is required. Giving both
// "image_url" and "imageUrl" in one object fails as "duplicate field `image_url`".
constexpr FieldReader<Server> kServerFields[] = {
    {"host", "", true, req_text<&Server::host, Server>},
    {"country", "", false, opt_text<&Server::country>},
    {"city", "", false, opt_text<&Server::city>},
    {"image_url", "imageUrl", false, opt_text<&Server::image_url>},
    {"longitude", "", false, opt_float<&Server::longitude, Server>},
    {"latitude", "", false, opt_float<&Server::latitude, Server>},
    {"state", "", false, opt_text<&Server::state>},
    {"is_autoselect", "isAutoselect", false, read_autoselect},
    {"protocols", "", false, text_list<&Server::protocols, Server>},
    {"country_code", "countryCode", false, opt_text<&Server::country_code>},
    {"os", "", false, text_list<&Server::os, Server>},
    {"eligible_tags", "eligibleTags", false, text_list<&Server::eligible_tags, Server>},
    {"dns_resolver", "dnsResolver", false, opt_text<&Server::dns_resolver>},
    {"dns_resolvers", "dnsResolvers", false, read_resolvers},
};

// `cert` is required; `cert` and `device_token` are read into wiped storage.
constexpr FieldReader<CertificateDto> kCertificateFields[] = {
    {"cert", "", true, req_secret<&CertificateDto::cert, CertificateDto>},
    {"device_token", "deviceToken", false, opt_secret<&CertificateDto::device_token>},
    {"type", "", false, opt_text<&CertificateDto::type>},
    {"protocol", "", false, opt_text<&CertificateDto::protocol>},
    {"created_at", "createdAt", false, opt_text<&CertificateDto::created_at>},
};

constexpr FieldReader<AnonymousAuthResponse> kAuthFields[] = {
    {"access_token", "accessToken", true, req_text<&AnonymousAuthResponse::access_token, AnonymousAuthResponse>},
};

nlohmann::ordered_json opt_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// JSON has no form for NaN or infinity, so these are written as null.
nlohmann::ordered_json opt_json(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json list_json(const std::vector<std::string>& v) {
  auto a = nlohmann::ordered_json::array();
  // The array is built explicitly, so an empty vector is written as `[]`.
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Result<DnsResolver> read_dns_resolver(JsonReader& r) {
  return read_record<DnsResolver>(r, "struct DnsResolver", kResolverFields);
}

Result<Server> read_server(JsonReader& r) { return read_record<Server>(r, "struct Server", kServerFields); }

// null_is_empty is false here: a null server list fails as an invalid type instead of reading as
// empty.
Result<std::vector<Server>> read_server_list(JsonReader& r) { return read_list<Server>(r, read_server, false); }

Result<CertificateDto> read_certificate(JsonReader& r) {
  return read_record<CertificateDto>(r, "struct CertificateDto", kCertificateFields);
}

Result<AnonymousAuthResponse> read_auth_response(JsonReader& r) {
  return read_record<AnonymousAuthResponse>(r, "struct AnonymousAuthResponse", kAuthFields);
}

std::string Server::label() const {
  // For example, city "Oslo" and country "Norway" give "Oslo, Norway".
  if (city && country) return fmt::format("{}, {}", *city, *country);
  if (city) return *city;
  if (country) return *country;
  return host;
}

bool Server::supports(Protocol p) const {
  for (const auto& name : protocols) {
    // The comparison is exact, so an entry "openvpn" or "OpenVpnUdp" does not match OpenVpnUdp.
    if (name == json_name(p)) return true;
  }
  return false;
}

std::vector<net::IpAddr> Server::dns_resolvers_for(Protocol p) const {
  std::vector<net::IpAddr> out;
  for (const auto& entry : dns_resolvers) {
    // An entry counts only when its protocol is exactly the JSON name and it has an `ip`.
    if (!entry.protocol || *entry.protocol != json_name(p) || !entry.ip) continue;
    std::string_view rest = *entry.ip;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      if (auto addr = net::IpAddr::parse(text::trim(piece))) out.push_back(*addr);
      if (comma == std::string_view::npos) break;
      // Drops the piece and its comma; the last piece has none, so `npos` ends the loop above.
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// `ordered_json` keeps insertion order, so the keys come out in field order and in their
// snake_case form, which `kServerFields` reads back.
nlohmann::ordered_json server_to_json(const Server& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host"] = s.host;
  j["country"] = opt_json(s.country);
  j["city"] = opt_json(s.city);
  j["image_url"] = opt_json(s.image_url);
  j["longitude"] = opt_json(s.longitude);
  j["latitude"] = opt_json(s.latitude);
  j["state"] = opt_json(s.state);
  j["is_autoselect"] = s.is_autoselect;
  j["protocols"] = list_json(s.protocols);
  j["country_code"] = opt_json(s.country_code);
  j["os"] = list_json(s.os);
  j["eligible_tags"] = list_json(s.eligible_tags);
  j["dns_resolver"] = opt_json(s.dns_resolver);
  auto resolvers = nlohmann::ordered_json::array();
  for (const auto& d : s.dns_resolvers) {
    // Each resolver is written with both keys present, null for absent, matching
    // `kResolverFields`.
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["ip"] = opt_json(d.ip);
    e["protocol"] = opt_json(d.protocol);
    resolvers.push_back(std::move(e));
  }
  j["dns_resolvers"] = std::move(resolvers);
  return j;
}

// The pointer argument only selects the overload; it is never read.
std::string_view debug_name(const DnsResolver*) { return "DnsResolver"; }
void debug_fields(DebugStruct& d, const DnsResolver& v) { d.field("ip", v.ip).field("protocol", v.protocol); }

std::string_view debug_name(const Server*) { return "Server"; }
void debug_fields(DebugStruct& d, const Server& v) {
  d.field("host", v.host)
      .field("country", v.country)
      .field("city", v.city)
      .field("image_url", v.image_url)
      .field("longitude", v.longitude)
      .field("latitude", v.latitude)
      .field("state", v.state)
      .field("is_autoselect", v.is_autoselect)
      .field("protocols", v.protocols)
      .field("country_code", v.country_code)
      .field("os", v.os)
      .field("eligible_tags", v.eligible_tags)
      .field("dns_resolver", v.dns_resolver)
      .field("dns_resolvers", v.dns_resolvers);
}

}  // namespace tarnlink::api
