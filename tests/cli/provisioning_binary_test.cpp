// The provisioning commands run as the real binary against a local stand-in
// for the provisioning API.
#include <gtest/gtest.h>

#include <map>

#include "api/fake_api.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::cli {
namespace {

using testing::Child;
using testing::FakeApi;
using testing::Reply;
using Route = FakeApi::Route;
namespace fs = std::filesystem;

// Routes and request checks match this target exactly, query string included; the servers command
// asks for it, and the OpenVPN connect test sees it requested third, after sign-in and
// provisioning.
const std::string kCluster = "/cluster?os=windows&locale=en";
// `config <host>` and `connect <host>` without `--openvpn` request this target, so the tests treat
// WireGuard as the default protocol.
const std::string kProvisionWg = "/provision/de1.example.net?type=shared&protocol=wireguard";
// Passed to the binary through TARNLINK_CLIENT_SECRET; the servers test checks that it comes back
// as the x-client-secret header.
constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

// `code` is compared with plain ints below; a std::optional equals 0 or 1 only when it holds a
// value, so an empty code fails those checks.
struct RunResult {
  std::optional<int> code;
  std::string out, err;
};

class ProvisioningBinary : public testing::FakeApiSuite {
 protected:

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"TARNLINK_API_URL", api_->url()},
        {"TARNLINK_API_CA_FILE", pki_->ca_pem.string()},
        {"TARNLINK_CLIENT_SECRET", kSecret},
        {"XDG_CONFIG_HOME", (home_.path() / "roaming").string()},
        {"XDG_DATA_HOME", (home_.path() / "local").string()},
        {"TMPDIR", (home_.path() / "tmp").string()},
        {"LANG", "en_US.UTF-8"},
        {"TARNLINK_LOG", "info"},
        {"TARNLINK_LOG_STYLE", "never"},
    };
    // Each listed variable gets the marker value instead of being left out; a test that needs one,
    // such as TARNLINK_EXPORT_CONF, overrides it through `run`'s `extra` map.
    for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                          "HTTP_PROXY", "http_proxy", "TARNLINK_EXPORT_CONF", "TARNLINK_KEY_PASSPHRASE"})
      e[v] = "\x01unset";
    return e;
  }

  // Entries in `extra` replace those from env(). The tmp folder is created before each run because
  // TMPDIR points at it and exports land in tmp/tarnlink.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    std::vector<std::string> argv{TARNLINK_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(home_.path() / "tmp");
    // Each call gets its own folder (run0, run1, …) for the Child, so successive runs in one test
    // use separate folders.
    fs::path out_dir = home_.path() / ("run" + std::to_string(runs_++));
    fs::create_directories(out_dir);
    Child child(argv, e, out_dir);
    RunResult r;
    // The child gets at most 60 seconds; stdout and stderr are read only after the wait.
    r.code = child.wait(std::chrono::seconds(60));
    r.out = child.stdout_text();
    r.err = child.stderr_text();
    return r;
  }

  // Sits under XDG_CONFIG_HOME (home/roaming); tests seed session.json here and check that
  // state.json and session.json were written.
  fs::path config_file(const std::string& name) const {
    return home_.path() / "roaming" / "tarnlink" / "tarnlink" / "config" / name;
  }
  // Creates the config folder first, since no run may have made it yet.
  void write_config(const std::string& name, const std::string& text) const {
    fs::create_directories(config_file(name).parent_path());
    testing::write_text(config_file(name), text);
  }

  testing::TempDir home_{"prov-home"};
  int runs_ = 0;
};

// Three hosts, so each protocol lists two: WireGuard gets de1 and the long host, OpenVPN UDP gets
// de1 and fr1. de1 has city, country and autoselect; the long host has no location; fr1 has only a
// country.
const char* kClusterJson = R"([
  {"host": "de1.example.net", "city": "Berlin", "country": "Germany", "is_autoselect": true,
   "protocols": ["wireguard", "open_vpn_udp"]},
  {"host": "a-very-long-host-name-of-the-cluster.example.net", "protocols": ["wireguard"]},
  {"host": "fr1.example.net", "country": "France", "protocols": ["open_vpn_udp"]}
])";

// Short hosts are padded so the location starts after 29 characters; the long host overruns the
// padding and is followed by one space and then its own name. The `[auto]` mark comes from
// is_autoselect.
TEST_F(ProvisioningBinary, ServersListsThoseThatSupportTheProtocol) {
  api_->set_routes({{"GET", kCluster, {{200, kClusterJson}}}});
  auto wg = run({"servers"});
  EXPECT_EQ(wg.code, 0) << wg.err;
  EXPECT_EQ(wg.out,
            "de1.example.net              Berlin, Germany [auto]\n"
            "a-very-long-host-name-of-the-cluster.example.net a-very-long-host-name-of-the-cluster.example.net \n"
            "2 wireguard servers\n");
  auto ovpn = run({"servers", "--openvpn"});
  EXPECT_EQ(ovpn.code, 0) << ovpn.err;
  EXPECT_EQ(ovpn.out,
            "de1.example.net              Berlin, Germany [auto]\n"
            "fr1.example.net              France \n"
            "2 open_vpn_udp servers\n");
  // One GET per run, two runs, hence two requests.
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kCluster);
  EXPECT_EQ(reqs[0].header("x-client-secret"), kSecret);

  // A host with an empty protocol list is skipped, and the count still prints as 0.
  api_->set_routes({{"GET", kCluster, {{200, R"([{"host":"x","protocols":[]}])"}}}});
  EXPECT_EQ(run({"servers"}).out, "0 wireguard servers\n");

  // An HTTP 500 gives exit code 1, nothing on stdout, and an error naming method, target and
  // status.
  api_->set_routes({{"GET", kCluster, {{500, "{}"}}}});
  auto failed = run({"servers"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("GET " + kCluster + ": http status: 500"), std::string::npos) << failed.err;
}

// The cert goes to stdout with a newline added; its own final newline makes a blank line. The type
// and device-token notice go to stderr, and neither the token nor the access token is printed.
TEST_F(ProvisioningBinary, ConfigSignsInPrintsTheTextAndNeverTheToken) {
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"acc-1"})"}}},
                    {"POST", kProvisionWg,
                     {{200, R"({"cert":"[Interface]\nPrivateKey = k\n","device_token":"key-pass-77","type":"wg"})"}}}});
  auto r = run({"config", "de1.example.net"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[Interface]\nPrivateKey = k\n\n");
  EXPECT_NE(r.err.find("type: wg\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(a device token was returned; it is the private-key passphrase)\n"), std::string::npos);
  EXPECT_NE(r.err.find("provisioning wireguard on de1.example.net"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("key-pass-77"), std::string::npos);
  EXPECT_EQ((r.out + r.err).find("acc-1"), std::string::npos);

  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/auth");
  EXPECT_EQ(reqs[1].target, kProvisionWg);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer acc-1");
  EXPECT_TRUE(fs::exists(config_file("state.json")));
  EXPECT_NE(testing::read_text(config_file("session.json")).find(R"("access_token": "acc-1")"), std::string::npos);

  // The stored token serves the next call: no second sign-in. A reply
  // without type or device token writes nothing but the text.
  api_->clear_log();
  // Only a provisioning route is set, so a sign-in would find no route; exactly one request shows
  // the stored acc-1 was reused. With TARNLINK_LOG off, stderr is empty, and a cert without a
  // final newline gets one.
  api_->set_routes({{"POST", kProvisionWg, {{200, R"({"cert":"[Interface]"})"}}}});
  auto quiet = run({"config", "de1.example.net"}, {{"TARNLINK_LOG", "off"}});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out, "[Interface]\n");
  EXPECT_EQ(quiet.err, "");
  ASSERT_EQ(api_->requests().size(), 1u);
}

// The stored jwt is sent before the access_token. The 401 leads to /auth and one retry with the
// new token: three requests in all.
TEST_F(ProvisioningBinary, StoredJwtIsPreferredAndAFailureSignsInAgainOnce) {
  write_config("session.json", R"({"access_token":"acc-old","jwt":"jwt-old"})");
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"acc-new"})"}}},
                    {"POST", kProvisionWg, {{401, "{}"}, {200, R"({"cert":"[Interface]"})"}}}});
  auto r = run({"config", "de1.example.net"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[Interface]\n");
  EXPECT_NE(r.err.find("provision failed (POST " + kProvisionWg + "); re-authenticating"), std::string::npos) << r.err;
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer jwt-old");
  EXPECT_EQ(reqs[1].target, "/auth");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer acc-new");

  // Only one retry.
  api_->clear_log();
  // Every provisioning reply is 403: provision, /auth, provision again, then exit 1. That makes
  // three requests, which shows there is no second retry.
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"acc-3"})"}}}, {"POST", kProvisionWg, {{403, "{}"}}}});
  auto failed = run({"config", "de1.example.net"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("POST " + kProvisionWg + ": the account session is no longer valid (HTTP 403)"),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(api_->requests().size(), 3u);
}

// `?` and `#` would change the request target, so the host is rejected before any request is made.
TEST_F(ProvisioningBinary, HostThatIsNotAPlainNameIsRefusedWithoutTraffic) {
  auto r = run({"config", "de1.example.net?type=x#"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("refusing server host \"de1.example.net?type=x#\""), std::string::npos) << r.err;
  EXPECT_TRUE(api_->requests().empty());
}

// The export is written to TMPDIR/tarnlink/exported.conf before the text is applied; the key in
// the text is invalid, so connect still exits 1.
TEST_F(ProvisioningBinary, ConnectExportsTheProvisionedTextBeforeApplyingIt) {
  const std::string text = "[Interface]\nPrivateKey = not-a-key\n";
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"a"})"}}},
                    {"POST", kProvisionWg, {{200, nlohmann::json{{"cert", text}}.dump()}}}});
  auto r = run({"connect", "de1.example.net"}, {{"TARNLINK_EXPORT_CONF", "1"}});
  // The text is no usable configuration, so the connect step fails after the export.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(testing::read_text(home_.path() / "tmp" / "tarnlink" / "exported.conf"), text);

  // Without TARNLINK_EXPORT_CONF the run still provisions and then fails the same way.
  auto plain = run({"connect", "de1.example.net"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("provisioning wireguard on de1.example.net"), std::string::npos);
}

// nl1 is missing from kClusterJson; the test expects no resolver warning for that and expects the
// device token pw-1 never to be printed.
TEST_F(ProvisioningBinary, ConnectOpenVpnReadsTheClusterResolversThenStopsCleanly) {
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"a"})"}}},
                    {"POST", "/provision/nl1.example.net?type=shared&protocol=open_vpn_udp",
                     {{200, R"({"cert":"client\n","device_token":"pw-1"})"}}},
                    {"GET", kCluster, {{200, kClusterJson}}}});
  auto r = run({"connect", "nl1.example.net", "--openvpn"});
  EXPECT_EQ(r.code, 1);
  // The patched profile reaches the profile check, which finds it unusable.
  EXPECT_NE(r.err.find("the OpenVPN config is not usable as a client profile: missing required OpenVPN option: remote"),
            std::string::npos)
      << r.err;
  // A host the cluster does not list is no warning.
  EXPECT_EQ(r.err.find("cannot read the cluster resolvers"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pw-1"), std::string::npos);
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].target, kCluster);
}

// Reads a file from TARNLINK_TEST_DATA/openvpn/fixtures as text.
std::string openvpn_fixture(const std::string& name) {
  return testing::read_text(fs::path(TARNLINK_TEST_DATA) / "openvpn" / "fixtures" / name);
}

TEST_F(ProvisioningBinary, ConnectOpenVpnDecryptsTheKeyWithTheDeviceToken) {
  const std::string key = openvpn_fixture("legacy_rsa_aes256.pem");
  // A TCP-only remote: the tunnel start refuses it before sending anything.
  const std::string profile = "client\nremote 127.0.0.1 1194 tcp\n<ca>\n" + openvpn_fixture("ca.pem") + "</ca>\n<cert>\n" +
                              openvpn_fixture("client.pem") + "</cert>\n<key>\n" + key + "</key>\n";
  const std::string provision = "/provision/de1.example.net?type=shared&protocol=open_vpn_udp";
  // Three runs use the three provisioning replies in turn: token "fixture pass 1" (right),
  // "fixture pass 2" (wrong), then no token.
  api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"a"})"}}},
                    {"POST", provision,
                     {{200, nlohmann::json{{"cert", profile}, {"device_token", "fixture pass 1"}}.dump()},
                      {200, nlohmann::json{{"cert", profile}, {"device_token", "fixture pass 2"}}.dump()},
                      {200, nlohmann::json{{"cert", profile}}.dump()}}},
                    {"GET", kCluster, {{200, kClusterJson}}}});
  // 64 characters from offset 40 of the rsa_pkcs1.pem fixture; this slice must appear in no run's
  // output.
  const std::string clear_body = openvpn_fixture("rsa_pkcs1.pem").substr(40, 64);

  // The right token: the profile is decrypted, patched and checked, and
  // reaches the tunnel start. The export holds the text as provisioned.
  auto ok = run({"connect", "de1.example.net", "--openvpn"}, {{"TARNLINK_EXPORT_CONF", "1"}});
  // Exit 1 here still means success up to the tunnel start, which rejects the TCP remote; the
  // export holds the profile as it was provisioned.
  EXPECT_EQ(ok.code, 1);
  EXPECT_NE(ok.err.find("only UDP transport is implemented; this profile asks for TCP"), std::string::npos) << ok.err;
  EXPECT_EQ(testing::read_text(home_.path() / "tmp" / "tarnlink" / "exported.conf"), profile);

  auto wrong = run({"connect", "de1.example.net", "--openvpn"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("preparing the provisioned OpenVPN config: cannot decrypt the client private key: wrong "
                           "passphrase for the client private key"),
            std::string::npos)
      << wrong.err;

  auto none = run({"connect", "de1.example.net", "--openvpn"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("preparing the provisioned OpenVPN config: the client private key is encrypted but no "
                          "passphrase was supplied"),
            std::string::npos)
      << none.err;

  // In none of the three outcomes do the tokens or the key text reach stdout or stderr.
  for (const auto* r : {&ok, &wrong, &none}) {
    EXPECT_EQ(r->err.find("fixture pass"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find(clear_body), std::string::npos) << r->err;
    EXPECT_EQ(r->out.find(clear_body), std::string::npos) << r->out;
  }
}

// A missing file gives "reading <path>: …"; with a file present, the passphrase from
// TARNLINK_KEY_PASSPHRASE must not appear even though the run fails.
TEST_F(ProvisioningBinary, ConnectFileReadErrorAndNoSecretInOutput) {
  auto missing = run({"connect-file", (home_.path() / "none.conf").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("reading " + (home_.path() / "none.conf").string() + ": "), std::string::npos)
      << missing.err;

  testing::write_text(home_.path() / "p.ovpn", "client\nremote 127.0.0.1 1194\n");
  auto r = run({"connect-file", (home_.path() / "p.ovpn").string(), "--no-routes"},
               {{"TARNLINK_KEY_PASSPHRASE", "pass-phrase-99"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ((r.out + r.err).find("pass-phrase-99"), std::string::npos);
}

// With a fresh home there is nothing to remove, so the command exits 0 and says so.
TEST_F(ProvisioningBinary, CleanupWithNothingLeftOver) {
  auto r = run({"cleanup"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to clean up\n");
}

}  // namespace
}  // namespace tarnlink::cli
