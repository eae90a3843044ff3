// The records the provisioning API exchanges with the program: the tunnel
// protocol, a server of the cluster with its DNS resolvers, the provisioned
// configuration and the anonymous sign-in reply.
//
// Reading follows one set of rules for every record: keys match exactly,
// unknown keys are skipped, a field given twice (by its key or its camelCase
// alias) fails, null means absent for optional values and the empty list for
// lists. Only `Server` is ever written (into state.json).
//
// Readers return `Result<T>`, the fault's message naming its line and column;
// the questions asked of a read record cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_reader.hpp"
#include "base/debug.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "crypto/memory.hpp"

namespace tarnlink::api {

enum class Protocol { Wireguard, OpenVpnUdp };

// "wireguard" or "open_vpn_udp": the only text form of a protocol.
std::string_view json_name(Protocol p);
// The enumeration name, for debug forms.
std::string_view to_name(Protocol p);
// Reads a protocol name; "openvpn" is taken for OpenVpnUdp too.
Result<Protocol> read_protocol(JsonReader& r);

struct DnsResolver {
  std::optional<std::string> ip;        // one address or several separated by ','
  std::optional<std::string> protocol;  // JSON name of the protocol it serves

  bool operator==(const DnsResolver&) const = default;
};

struct Server {
  std::string host;
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> image_url;
  std::optional<double> longitude;
  std::optional<double> latitude;
  std::optional<std::string> state;
  bool is_autoselect = false;
  std::vector<std::string> protocols;
  std::optional<std::string> country_code;
  std::vector<std::string> os;
  std::vector<std::string> eligible_tags;
  std::optional<std::string> dns_resolver;
  std::vector<DnsResolver> dns_resolvers;

  // "City, Country", else the city, else the country, else the host.
  std::string label() const;
  // Whether `protocols` names the protocol's JSON name exactly.
  bool supports(Protocol p) const;
  // The addresses of the resolvers listed for the protocol, in order;
  // pieces that are not IP addresses are skipped.
  std::vector<net::IpAddr> dns_resolvers_for(Protocol p) const;

  bool operator==(const Server&) const = default;
};

struct CertificateDto {
  // The configuration text (a WireGuard one holds the private key) and the
  // private key's passphrase, in storage that is wiped when let go.
  crypto::SecretString cert;
  std::optional<crypto::SecretString> device_token;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> created_at;
};

struct AnonymousAuthResponse {
  std::string access_token;
};

// Readers of one record at the reader's position.
Result<DnsResolver> read_dns_resolver(JsonReader& r);
Result<Server> read_server(JsonReader& r);
Result<std::vector<Server>> read_server_list(JsonReader& r);
Result<CertificateDto> read_certificate(JsonReader& r);
Result<AnonymousAuthResponse> read_auth_response(JsonReader& r);

// Reads a whole JSON text holding one value of the record (white space may
// follow it). The error is the reader's fault text with its position.
template <typename T>
Result<T> parse_json_text(std::string_view bytes, Result<T> (*read)(JsonReader&)) {
  JsonReader r(bytes);
  T value = TL_TRY(read(r));
  TL_TRY(r.finish());
  return value;
}

// The JSON object of a server: all 14 keys in field order, absent values as
// null, non-finite numbers as null.
nlohmann::ordered_json server_to_json(const Server& s);

// Debug forms.
std::string_view debug_name(const DnsResolver*);
void debug_fields(DebugStruct& d, const DnsResolver& v);
std::string_view debug_name(const Server*);
void debug_fields(DebugStruct& d, const Server& v);

}  // namespace tarnlink::api
