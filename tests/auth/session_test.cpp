/*
 * Tests session storage and sign-in inside a config home that ConfigHome provides per test. It
 * covers making the device identity, the rules by which load_session reads session.json and how
 * the session is written, and a one-time move of legacy tokens out of state.json. It also runs
 * sign_in against a fake API. A session file that breaks any rule loads as a default AuthSession
 * rather than an error. On success sign_in saves session.json, and writes state.json only when it
 * had to make an identity value; on failure it writes neither.
 */
#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "api/fake_api.hpp"
#include "base/clock.hpp"

namespace tarnlink::auth {
namespace {

using testing::ConfigHome;
using testing::FakeApi;
using Route = FakeApi::Route;
using namespace std::chrono_literals;

// Lower-case hex with version nibble 4 and a variant nibble of 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Parses one file of the test's config home; nlohmann's parse throws on malformed text, which
// fails the test.
nlohmann::json file_json(const ConfigHome& home, const std::string& name) {
  return nlohmann::json::parse(home.read(name));
}

TEST(Uuid, RandomVersionFour) {
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, kUuidV4)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(DeviceIdentity, MadeOnceTokenFirstAndSaved) {
  ConfigHome home;
  storage::State s;
  s.user_id = "";  // present, though empty
  // Only the missing device token is made. The empty user_id counts as present and is kept, and
  // the updated State is saved, so load_state equals it afterwards.
  auto id = ensure_device_identity(s);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first, "");
  EXPECT_TRUE(std::regex_match(id->second, kUuidV4));
  EXPECT_EQ(storage::load_state(), s);

  // Both present: nothing changes and nothing is written.
  std::filesystem::remove(home.file("state.json"));
  // state.json was removed just before, so its absence afterwards shows that a call finding both
  // values writes nothing.
  auto again = ensure_device_identity(s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_FALSE(std::filesystem::exists(home.file("state.json")));
}

TEST(SessionFile, ReadingRules) {
  struct Case {
    const char* text;
    bool defaults;
  };
  // defaults marks texts the loader rejects whole. method is a case-sensitive name or a one-key
  // object whose value is null. updated_at must be an integer from 0 to 2^64-1, so 1e3, 5.0, -1
  // and "5" fail. A duplicate key fails at the top level and inside user, though a duplicated
  // unknown key does not.
  const Case cases[] = {
      {R"({"access_token":"a","jwt":null,"method":"apple","user":{"id":"u","created_at":"2024"},"updated_at":5})",
       false},
      {R"({"access_token":"a","method":{"google":null}})", false},
      {R"({"access_token":"a","updated_at":18446744073709551615})", false},
      {R"({"access_token":"a","method":"Apple"})", true},
      {R"({"access_token":"a","method":{"google":1}})", true},
      {R"({"access_token":"a","updated_at":1e3})", true},
      {R"({"access_token":"a","updated_at":5.0})", true},
      {R"({"access_token":"a","updated_at":-1})", true},
      {R"({"access_token":"a","updated_at":"5"})", true},
      {R"({"access_token":"a","user":{"id":1}})", true},
      {R"({"access_token":"a","access_token":"b"})", true},
      {R"({"access_token":"a","method":{"google":null,"apple":null}})", true},
      {R"({"access_token":"a","user":{"id":"u","id":"v"}})", true},
      // Keys the record does not define are skipped whatever they hold.
      {R"({"access_token":"a","note":{"k":1,"k":2},"note":[]})", false},
  };
  for (const auto& c : cases) {
    ConfigHome home;
    home.write("session.json", c.text);
    AuthSession s = load_session();
    // Each accepted text sets access_token "a", so equality with a default AuthSession tells a
    // rejected file from an accepted one.
    EXPECT_EQ(s == AuthSession{}, c.defaults) << c.text;
  }
  // Nesting far deeper than any session: refused before anything recurses.
  for (const char* key : {"user", "note"}) {
    ConfigHome home;
    // Doubled braces escape fmt's placeholders, giving {"access_token":"a","user":[[[...]]]}
    // nested 100000 deep. Both the known key user and the unknown key note must refuse it.
    home.write("session.json", fmt::format(R"({{"access_token":"a","{}":{}{}}})", key, std::string(100000, '['),
                                           std::string(100000, ']')));
    EXPECT_EQ(load_session(), AuthSession{}) << key;
  }
}

TEST(SessionFile, WritesAllKeysWithNulls) {
  ConfigHome home;
  AuthSession s;
  s.access_token = "a";
  s.method = AuthMethod::Anonymous;
  s.user = SessionUser{"u", std::nullopt, std::nullopt, std::nullopt};
  s.updated_at = 1700000000;
  // Every key is written with two-space indent, absent optionals as null and the method as its
  // lower-case name, and the text reads back equal.
  ASSERT_TRUE(storage::save_json_file(kSessionFile, s));
  EXPECT_EQ(home.read("session.json"), R"({
  "access_token": "a",
  "jwt": null,
  "method": "anonymous",
  "user": {
    "id": "u",
    "email": null,
    "name": null,
    "created_at": null
  },
  "updated_at": 1700000000
})");
  EXPECT_EQ(load_session(), s);
}

TEST(SessionMigration, LegacyTokensMoveOnceIntoTheSession) {
  struct Case {
    const char* name;
    const char* session;  // nullptr: no file
    const char* state;
    nlohmann::json want;  // the session that load_session returns, as written
    bool migrates;
  };
  // Migration happens only when the session has neither token and state.json holds one; a missing
  // or malformed session file counts as having neither. The method becomes google when the state
  // had a jwt and anonymous otherwise. The user is rebuilt from the state's user_id, dropping the
  // old user, and is null without one.
  const Case cases[] = {
      {"session with jwt is kept", R"({"jwt":"j0"})", R"({"user_id":"u","jwt":"old"})",
       {{"access_token", nullptr}, {"jwt", "j0"}, {"method", nullptr}, {"user", nullptr}, {"updated_at", nullptr}},
       false},
      {"apple session without token becomes google",
       R"({"method":"apple","user":{"id":"x","email":"e@x"}})",
       R"({"user_id":"u","jwt":"j1","access_token":"a1"})",
       {{"access_token", "a1"},
        {"jwt", "j1"},
        {"method", "google"},
        {"user", {{"id", "u"}, {"email", nullptr}, {"name", nullptr}, {"created_at", nullptr}}}},
       true},
      {"access token only, no user id", nullptr, R"({"access_token":"a2"})",
       {{"access_token", "a2"}, {"jwt", nullptr}, {"method", "anonymous"}, {"user", nullptr}}, true},
      {"malformed session", "{", R"({"user_id":"u","access_token":"a3","protocol":"openvpn"})",
       {{"access_token", "a3"},
        {"jwt", nullptr},
        {"method", "anonymous"},
        {"user", {{"id", "u"}, {"email", nullptr}, {"name", nullptr}, {"created_at", nullptr}}}},
       true},
      {"no legacy tokens", R"({"method":"email"})", R"({"user_id":"u"})",
       {{"access_token", nullptr}, {"jwt", nullptr}, {"method", "email"}, {"user", nullptr}, {"updated_at", nullptr}},
       false},
  };
  for (const auto& c : cases) {
    ConfigHome home;
    if (c.session) home.write("session.json", c.session);
    home.write("state.json", c.state);
    // This reading is a lower bound for the updated_at stamp that a migration sets. The stamp is
    // then erased from got, since its exact value cannot be known.
    auto before = unix_seconds(SystemClock{}.wall()).value();
    AuthSession s = load_session();
    nlohmann::json got = nlohmann::json::parse(storage::to_pretty_json(storage::Json(s)));
    if (c.migrates) {
      ASSERT_TRUE(s.updated_at) << c.name;
      EXPECT_GE(*s.updated_at, before) << c.name;
      got.erase("updated_at");
      EXPECT_EQ(got, c.want) << c.name;
      // The migrated session is also written back, equal to what load_session returned.
      EXPECT_EQ(file_json(home, "session.json"), nlohmann::json::parse(storage::to_pretty_json(storage::Json(s))));
      auto state = file_json(home, "state.json");
      // The tokens leave state.json, and its protocol reads wireguard afterwards in every
      // migrating case, including the one where it said openvpn.
      EXPECT_FALSE(state.contains("access_token")) << c.name;
      EXPECT_FALSE(state.contains("jwt")) << c.name;
      EXPECT_EQ(state["protocol"], "wireguard") << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
      // Without a migration, state.json stays byte for byte as written.
      EXPECT_EQ(home.read("state.json"), c.state) << c.name;
    }
  }
}

class SignInTest : public testing::FakeApiSuite {
 protected:
  void SetUp() override {
    FakeApiSuite::SetUp();
    // Each test starts with /auth answering 200 and an access token, and a test may replace the
    // routes.
    api_->set_routes({{"POST", "/auth", {{200, R"({"access_token":"fresh"})"}}}});
  }
  api::ApiClient client() {
    // The client trusts the CA PEM of the suite's local PKI and uses a 10 second timeout.
    return api::ApiClient(api_->url(), 10s, api::ApiSettings{"secret", pki_->ca_pem}, api::ProxySettings{});
  }
};

TEST_F(SignInTest, FirstRunCreatesIdentityAndStoresTheToken) {
  ConfigHome home;
  AuthSession session = load_session();
  EXPECT_EQ(session, AuthSession{});
  // Loading an absent session creates no config directory.
  EXPECT_FALSE(std::filesystem::exists(home.config()));

  storage::State state = storage::load_state();
  auto c = client();
  auto token = sign_in(c, state, session);
  ASSERT_TRUE(token) << token.error().chain();
  EXPECT_EQ(*token, "fresh");

  auto st = file_json(home, "state.json");
  ASSERT_TRUE(st["user_id"].is_string() && st["device_token"].is_string());
  EXPECT_TRUE(std::regex_match(st["user_id"].get<std::string>(), kUuidV4));
  auto sess = file_json(home, "session.json");
  EXPECT_EQ(sess["access_token"], "fresh");
  EXPECT_TRUE(sess["jwt"].is_null());
  EXPECT_EQ(sess["method"], "anonymous");
  // The session's user id is the user_id just saved in state.json, with the other user fields
  // null.
  EXPECT_EQ(sess["user"], (nlohmann::json{{"id", st["user_id"]}, {"email", nullptr}, {"name", nullptr},
                                          {"created_at", nullptr}}));
  EXPECT_TRUE(sess["updated_at"].is_number_unsigned());
  for (const char* f : {"state.json", "session.json"}) {
    // Masking with perms::all drops the special bits before comparing, so both files must be
    // readable and writable by their owner alone.
    auto perms = std::filesystem::status(home.file(f)).permissions() & std::filesystem::perms::all;
    EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << f;
  }

  // A second sign-in keeps the identity.
  storage::State again = storage::load_state();
  ASSERT_TRUE(sign_in(c, again, session));
  auto reqs = api_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The reloaded identity is reused, so both bodies match. Each body is two-space indented JSON
  // holding userId and deviceToken.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  EXPECT_EQ(reqs[0].body, fmt::format("{{\n  \"userId\": \"{}\",\n  \"deviceToken\": \"{}\"\n}}",
                                      st["user_id"].get<std::string>(), st["device_token"].get<std::string>()));
}

TEST_F(SignInTest, KeepsJwtAndAnExistingUser) {
  ConfigHome home;
  storage::State state;
  state.user_id = "u1";
  // An empty device token counts as present, so no identity is made, state.json is never written,
  // and the empty token is sent as it is.
  state.device_token = "";
  AuthSession session;
  session.jwt = "j";
  session.method = AuthMethod::Google;
  session.user = SessionUser{"other", "e@x", std::nullopt, std::nullopt};
  auto c = client();
  ASSERT_TRUE(sign_in(c, state, session));
  EXPECT_EQ(session.jwt, "j");
  EXPECT_EQ(session.access_token, "fresh");
  // Sign-in sets access_token and the Anonymous method but keeps the jwt and the existing user.
  // bearer() prefers the jwt over the access token.
  EXPECT_EQ(session.method, AuthMethod::Anonymous);
  EXPECT_EQ(session.user->id, "other");
  EXPECT_EQ(session.bearer(), "j");
  EXPECT_FALSE(std::filesystem::exists(home.file("state.json")));  // identity was already there
  EXPECT_NE(api_->requests().at(0).body.find(R"("deviceToken": "")"), std::string::npos);
}

TEST_F(SignInTest, FailedSignInLeavesTheSessionUntouched) {
  ConfigHome home;
  api_->set_routes({{"POST", "/auth", {{500, "{}"}}}});
  storage::State state;
  AuthSession session;
  session.access_token = "old";
  auto c = client();
  auto r = sign_in(c, state, session);
  ASSERT_FALSE(r);
  // The error chain names the method, the path and the status. The session keeps its old token and
  // no file is written.
  EXPECT_EQ(r.error().chain(), "POST /auth: http status: 500");
  EXPECT_EQ(session.access_token, "old");
  EXPECT_FALSE(std::filesystem::exists(home.file("session.json")));
}

}  // namespace
}  // namespace tarnlink::auth
