// The local stand-in for the provisioning API (tests/api/fake_api_server.py)
// set up for interop tests: run inside a rig's client namespace, it signs
// the binary in and provisions one OpenVPN host with a given profile, and
// lists that host in the cluster with one DNS resolver. The binary reaches
// it through the variables of `env()`. Ended by its own pid with the object.
#pragma once

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/fake_api.hpp"

namespace tarnlink::testing {

class ProvisioningApi {
 public:
  static constexpr const char* kHost = "de1.example.net";

  // Starts the API in namespace `ns`; `dir` must exist and is the API's to
  // write into (its test CA and request log).
  ProvisioningApi(const std::filesystem::path& dir, const std::string& ns)
      : pki_(make_test_pki(dir)), api_(dir, pki_, {"ip", "netns", "exec", ns}) {}

  // Provisions `profile` for the host (with `device_token`, the key's
  // passphrase, when given) and lists `resolver` as its OpenVPN DNS.
  void serve_openvpn(const std::string& profile, const std::string& resolver,
                     const std::optional<std::string>& device_token = std::nullopt) {
    nlohmann::json cert{{"cert", profile}};
    if (device_token) cert["device_token"] = *device_token;
    const std::string cluster = nlohmann::json::array({{{"host", kHost},
                                                        {"protocols", {"open_vpn_udp"}},
                                                        {"dns_resolvers",
                                                         {{{"ip", resolver}, {"protocol", "open_vpn_udp"}}}}}})
                                    .dump();
    api_.set_routes({{"POST", "/auth", {{200, R"({"access_token":"a"})"}}},
                     {"POST", std::string("/provision/") + kHost + "?type=shared&protocol=open_vpn_udp",
                      {{200, cert.dump()}}},
                     {"GET", "/cluster?os=windows&locale=en", {{200, cluster}}}});
  }

  // What the binary needs to use this API instead of the real one.
  std::map<std::string, std::string> env() const {
    return {{"TARNLINK_API_URL", api_.url()},
            {"TARNLINK_API_CA_FILE", pki_.ca_pem.string()},
            {"TARNLINK_CLIENT_SECRET", "00112233445566778899aabbccddeeff"}};
  }

  const FakeApi& api() const { return api_; }

  // For a failing test's output.
  void print_requests() const {
    for (const auto& q : api_.requests()) std::fprintf(stderr, "api request: %s %s\n", q.method.c_str(), q.target.c_str());
  }

 private:
  TestPki pki_;
  FakeApi api_;
};

}  // namespace tarnlink::testing
