// The provisioning API's records read from any reply body: the server
// list, one server, the certificate and the sign-in reply. A server that
// reads is also written the way state.json stores it and read back, which
// must give the same server.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "api/records.hpp"
#include "fuzz_support.hpp"

namespace api = tarnlink::api;

namespace {

// What the stored form keeps of a server: non-finite numbers become null.
api::Server as_stored(api::Server s) {
  if (s.longitude && !std::isfinite(*s.longitude)) s.longitude.reset();
  if (s.latitude && !std::isfinite(*s.latitude)) s.latitude.reset();
  return s;
}

void check_server(const api::Server& s) {
  (void)s.label();
  (void)s.dns_resolvers_for(api::Protocol::Wireguard);
  (void)s.dns_resolvers_for(api::Protocol::OpenVpnUdp);
  const std::string stored = api::server_to_json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  auto again = api::parse_json_text<api::Server>(stored, api::read_server);
  if (!again) std::fprintf(stderr, "stored: %s\nerror: %s\n", stored.c_str(), fmt::format("{:#}", again.error()).c_str());
  FUZZ_CHECK(again.has_value(), "a stored server reads back");
  FUZZ_CHECK(*again == as_stored(s), "a stored server reads back unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  const uint8_t which = parts.byte();
  const std::string_view body = tarnlink::fuzz::as_text(parts.rest());
  switch (which % 5) {
    case 0:
      if (auto list = api::parse_json_text<std::vector<api::Server>>(body, api::read_server_list))
        for (const auto& s : *list) check_server(s);
      break;
    case 1:
      if (auto s = api::parse_json_text<api::Server>(body, api::read_server)) check_server(*s);
      break;
    case 2:
      (void)api::parse_json_text<api::CertificateDto>(body, api::read_certificate);
      break;
    case 3:
      (void)api::parse_json_text<api::AnonymousAuthResponse>(body, api::read_auth_response);
      break;
    case 4:
      (void)api::parse_json_text<api::DnsResolver>(body, api::read_dns_resolver);
      break;
  }
  return 0;
}
