/*
 * Tests load_state and save_state against a ConfigHome, a config folder of its own for each test.
 * A missing or malformed state.json loads as State{} whole, while valid files keep their known
 * fields and drop unknown keys. An OpenVPN protocol name loads as WireGuard in memory only. Saving
 * writes the fields pretty-printed in a fixed order, readable and writable by the owner only.
 */
#include "storage/state.hpp"

#include <gtest/gtest.h>

#include "api/fake_api.hpp"

namespace tarnlink::storage {
namespace {

using testing::ConfigHome;

// Exact saved text of a default state: five keys, two-space indent and no trailing newline.
constexpr const char* kDefaultText = R"({
  "device_token": null,
  "user_id": null,
  "server_choice_manual": false,
  "welcome_pending": false,
  "protocol": "wireguard"
})";

TEST(StateFile, MissingFileGivesDefaultAndSaveWritesFiveKeysOwnerOnly) {
  ConfigHome home;
  EXPECT_EQ(load_state(), State{});
  ASSERT_TRUE(save_state(State{}));
  EXPECT_EQ(home.read("state.json"), kDefaultText);
  auto perms = std::filesystem::status(home.file("state.json")).permissions();
  // Masking with perms::all keeps only the permission bits for the comparison.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(StateFile, MalformedFilesReadAsTheDefault) {
  // Each text breaks one rule: it is empty or blank, starts with a BOM, has trailing text, holds a
  // null or unknown protocol, a wrong type, a faulty selected_server or a repeated key, or is not
  // an object.
  const char* cases[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "{} {}",
      R"({"user_id":"u","protocol":null})",
      R"({"user_id":"u","protocol":"ikev2"})",
      R"({"user_id":"u","welcome_pending":null})",
      R"({"user_id":"u","account_id":5})",
      R"({"user_id":"u","selected_server":{"city":"x"}})",
      R"({"user_id":"u","selected_server":{"host":"h","image_url":"a","imageUrl":"b"}})",
      R"({"user_id":"u","user_id":"v"})",
      R"({"user_id":"u","server_choice_manual":"yes"})",
      R"(["u"])",
  };
  for (const char* text : cases) {
    ConfigHome home;
    home.write("state.json", text);
    EXPECT_EQ(load_state(), State{}) << text;
  }
  // Nesting far deeper than any state: refused before anything recurses,
  // whether the record reads the value or skips it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Both paths are covered: selected_server goes through its record reader and unknown is skipped.
  for (const char* key : {"selected_server", "unknown"}) {
    ConfigHome home;
    // The doubled braces are fmt escapes for literal braces.
    home.write("state.json", fmt::format(R"({{"user_id":"u","{}":{}}})", key, deep));
    EXPECT_EQ(load_state(), State{}) << key;
  }
}

TEST(StateFile, SkippedValuesAreSkippedWhateverTheyHold) {
  ConfigHome home;
  home.write("state.json", R"({"user_id":"u","note":{"a":1,"a":2},"note":null,
    "selected_server":{"host":"h","extra":{"b":1,"b":2}}})");
  // Repeated keys inside skipped values, and a repeated unknown key at the top level, do not fail
  // the load the way a repeated known key does.
  State s = load_state();
  EXPECT_EQ(s.user_id, "u");
  ASSERT_TRUE(s.selected_server);
  EXPECT_EQ(s.selected_server->host, "h");
}

TEST(StateFile, OpenVpnChoiceIsResetInMemoryOnly) {
  for (const char* name : {"open_vpn_udp", "openvpn"}) {
    ConfigHome home;
    std::string text = fmt::format(R"({{"user_id":"u","protocol":"{}"}})", name);
    home.write("state.json", text);
    State s = load_state();
    EXPECT_EQ(s.protocol, api::Protocol::Wireguard);
    EXPECT_EQ(s.user_id, "u");
    // Loading does not rewrite the file, so the old protocol text stays until a save.
    EXPECT_EQ(home.read("state.json"), text);
    ASSERT_TRUE(save_state(s));
    EXPECT_NE(home.read("state.json").find(R"("protocol": "wireguard")"), std::string::npos);
  }
}

TEST(StateFile, CarriesFieldsInTableOrderAndDropsUnknownKeys) {
  ConfigHome home;
  home.write("state.json", R"({
    "jwt": "j", "access_token": "a", "protocol": "wireguard", "welcome_pending": true,
    "selected_server": {"host": "de1", "isAutoselect": true, "extra": [1]},
    "selected_server_host": "de1", "apple_full_name": null, "account_id": "", "user_id": "u",
    "device_token": "", "server_choice_manual": true, "unknown": {"x": null}
  })");
  State s = load_state();
  EXPECT_EQ(s.device_token, "");
  EXPECT_EQ(s.account_id, "");
  // A null apple_full_name reads as absent, and it is then left out of the saved text entirely.
  EXPECT_FALSE(s.apple_full_name);
  ASSERT_TRUE(s.selected_server);
  EXPECT_TRUE(s.selected_server->is_autoselect);
  ASSERT_TRUE(save_state(s));
  std::string text = home.read("state.json");
  std::vector<size_t> at;
  // The expected output order differs from the input order; is_sorted over the positions found
  // checks it.
  for (const char* key : {"\"device_token\"", "\"user_id\"", "\"account_id\"", "\"selected_server_host\"",
                          "\"selected_server\"", "\"server_choice_manual\"", "\"welcome_pending\"", "\"protocol\"",
                          "\"access_token\"", "\"jwt\""}) {
    at.push_back(text.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_EQ(text.find("apple_full_name"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Server fields missing from the input, such as country, are written as null at four-space
  // nesting.
  EXPECT_NE(text.find("    \"host\": \"de1\",\n    \"country\": null,"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  // The saved text loads back as the same state.
  EXPECT_EQ(load_state(), s);
}

TEST(StateFile, SaveFailsUnderItsPathContext) {
  ConfigHome home;
  std::filesystem::create_directories(home.config() / "state.json");  // a folder where the file should be
  auto r = save_state(State{});
  ASSERT_FALSE(r);
  // The error names the state file's full path.
  EXPECT_EQ(r.error().message(), "writing " + home.file("state.json").string());
}

}  // namespace
}  // namespace tarnlink::storage
