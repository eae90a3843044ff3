/*
 * Tests config_dir, load_json_file and save_json_file against a temporary home. The fixture points
 * HOME at a temporary folder and clears both XDG variables, and Env restores every variable it
 * changed when the test ends. Sample, with its to_json writer and its field-table reader, is the
 * record saved and loaded. The tests cover where the folder resolves, the exact text and
 * permissions written, falling back to the default on any malformed input, refusing symbolic links
 * below the roaming folder, and errors that name the file's path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "platform/fs.hpp"
#include "storage/config_dir.hpp"
#include "storage/json_file.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::storage {

// A record as the account store keeps them: keys in field order, unknown
// keys skipped, missing keys defaulted, a wrong type fails the whole read.
struct Sample {
  // A non-empty default lets the {"count":3} case show that a missing key keeps its default rather
  // than clearing it.
  std::string name = "default";
  uint64_t count = 0;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

// Keys are written in the order name, count, tags, and the pretty-printed text the save test
// expects depends on that order.
void to_json(Json& j, const Sample& s) {
  j = Json::object();
  j["name"] = s.name;
  j["count"] = s.count;
  j["tags"] = s.tags;
}

namespace {
// Each entry pairs a key with a lambda that reads its value into the record, and every field
// passes an empty string and false as its second and third members.
constexpr api::FieldReader<Sample> kSampleFields[] = {
    {"name", "", false,
     [](api::JsonReader& r, Sample& s) -> Result<void> {
       s.name = TL_TRY(r.read_string());
       return {};
     }},
    {"count", "", false,
     [](api::JsonReader& r, Sample& s) -> Result<void> {
       s.count = TL_TRY(r.read_u64());
       return {};
     }},
    {"tags", "", false,
     [](api::JsonReader& r, Sample& s) -> Result<void> {
       s.tags = TL_TRY(api::read_string_list(r));
       return {};
     }},
};
}  // namespace

// s is assigned only from the record read_record finishes with, never field by field.
Result<void> read_json(api::JsonReader& r, Sample& s) {
  s = TL_TRY(api::read_record<Sample>(r, "struct Sample", kSampleFields));
  return {};
}

namespace {

// Sets environment variables for one test and, when destroyed, puts each one back as it was before
// its first change.
class Env {
 public:
  ~Env() {
    // A key saved as nullopt was unset before, so it is unset again rather than set to an empty
    // string.
    for (const auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  void set(const std::string& k, std::optional<std::string> v) {
    // Only the first change records the original value; recording later ones would make the
    // destructor restore an intermediate value.
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// tmp is declared before env, so env is destroyed first and restores the environment before the
// temporary folder is removed.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the XDG variables cleared, the folder resolves from HOME through .config, as dir()
    // spells out.
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
  }
  std::filesystem::path dir() const { return tmp.path() / "home" / ".config" / "tarnlink" / "tarnlink" / "config"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(dir());
    // Binary mode keeps the text byte for byte, so the \r\n and byte order mark cases reach the
    // loader unchanged.
    std::ofstream(dir() / "sample.json", std::ios::binary) << text;
  }
  testing::TempDir tmp{"storage"};
  Env env;
};

TEST_F(StorageTest, ConfigDirFollowsTheRoamingFolder) {
  EXPECT_EQ(config_dir().value(), dir());
  env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
  EXPECT_EQ(config_dir().value(), tmp.path() / "xdg" / "tarnlink" / "tarnlink" / "config");
  // A relative XDG_CONFIG_HOME is ignored and the HOME-based folder is used again.
  env.set("XDG_CONFIG_HOME", "relative/ignored");
  EXPECT_EQ(config_dir().value(), dir());
  // Both folders must resolve.
  env.set("HOME", std::nullopt);
  env.set("XDG_CONFIG_HOME", (tmp.path() / "xdg").string());
  auto r = config_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "cannot determine config directory");
  // Loading still answers the default when no folder resolves, while saving reports the error.
  EXPECT_EQ(load_json_file<Sample>("sample.json"), Sample{});
  EXPECT_EQ(save_json_file("sample.json", Sample{}).error().chain(), "cannot determine config directory");
}

TEST_F(StorageTest, SaveCreatesTheDirectoryAndWritesPrettyOwnerOnlyJson) {
  EXPECT_EQ(load_json_file<Sample>("sample.json"), Sample{});
  // The name holds a two-byte UTF-8 character, quotes and a tab; the character is written as is
  // and the others escaped.
  Sample s{"caf\xC3\xA9 \"q\"\t", 7, {}};
  ASSERT_TRUE(save_json_file("sample.json", s));
  auto text = *platform::read_file(dir() / "sample.json");
  EXPECT_EQ(text, "{\n  \"name\": \"caf\xC3\xA9 \\\"q\\\"\\t\",\n  \"count\": 7,\n  \"tags\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "sample.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_json_file<Sample>("sample.json"), s);

  s.tags = {"a", "b"};
  ASSERT_TRUE(save_json_file("sample.json", s));
  EXPECT_EQ(load_json_file<Sample>("sample.json"), s);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  // A single entry shows that saving over an existing file leaves no temporary file behind.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StorageTest, LoadingFallsBackToTheDefaultOnAnyFault) {
  const Sample fallback{};
  struct Case {
    std::string text;
    Sample expected;
  } cases[] = {
      {"{\"name\":\"x\",\"extra\":[1,{\"y\":2}]} \r\n\t ", {"x", 0, {}}},
      // A skipped value is skipped whatever it holds, repeated keys included.
      {"{\"extra\":{\"y\":1,\"y\":2},\"name\":\"x\"}", {"x", 0, {}}},
      {"{\"count\":3}", {"default", 3, {}}},
      {"", fallback},
      {"  \n", fallback},
      {"\xEF\xBB\xBF{\"name\":\"x\"}", fallback},
      {"{\"name\":\"x\"}{}", fallback},
      {"{\"name\":\"x\"} x", fallback},
      {"{\"name\":\"x\",\"name\":\"y\"}", fallback},
      {"{\"name\":\"x\",\"count\":\"3\"}", fallback},
      {"{\"name\":\"\xFF\"}", fallback},
      {"[1]", fallback},
  };
  // Every case overwrites the same file. Any fault, such as trailing text, a BOM, a repeated known
  // key, a wrong type or invalid UTF-8, yields the whole default and never a partly filled record.
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(load_json_file<Sample>("sample.json"), c.expected) << c.text;
  }
}

// The program writes here elevated while the folders are the user's: a
// link below the roaming folder, at the directory, at a parent or at the
// file, is never written or read through; links at and above the roaming
// folder belong to the system and are followed.
TEST_F(StorageTest, LinksBelowTheRoamingFolderAreNeverFollowed) {
  namespace fs = std::filesystem;
  const fs::path roaming = tmp.path() / "home" / ".config";
  const fs::path victim = tmp.path() / "victim";
  fs::create_directories(victim);
  std::ofstream(victim / "sample.json") << R"({"name":"victim"})";
  auto victim_untouched = [&] {
    EXPECT_EQ(testing::listing(victim), std::vector<std::string>{"sample.json"});
    EXPECT_EQ(*platform::read_file(victim / "sample.json"), R"({"name":"victim"})");
  };
  const Sample mine{"mine", 1, {}};
  // Each folder below the roaming folder is made a link to the victim in turn and removed before
  // the next one is tried.
  for (const fs::path& link : {roaming / "tarnlink", dir().parent_path(), dir()}) {
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(victim, link);
    EXPECT_EQ(load_json_file<Sample>("sample.json"), Sample{}) << link;
    auto r = save_json_file("sample.json", mine);
    ASSERT_FALSE(r) << link;
    // The error names the link itself, whichever level it sits at.
    EXPECT_EQ(r.error().message(), "the folder " + link.string() + " is a symbolic link");
    victim_untouched();
    fs::remove(link);
  }

  // The file itself: not read through, and replaced by a file of its own.
  fs::create_directories(dir());
  // A link to the victim's own file takes the place of the config file.
  fs::create_symlink(victim / "sample.json", dir() / "sample.json");
  EXPECT_EQ(load_json_file<Sample>("sample.json"), Sample{});
  ASSERT_TRUE(save_json_file("sample.json", mine));
  EXPECT_FALSE(fs::is_symlink(dir() / "sample.json"));
  EXPECT_EQ(load_json_file<Sample>("sample.json"), mine);
  victim_untouched();

  // A home reached through a link, whose roaming folder is a link itself.
  fs::create_directories(tmp.path() / "real-home");
  fs::create_directories(tmp.path() / "dotfiles");
  fs::create_directory_symlink(tmp.path() / "real-home", tmp.path() / "home-link");
  // Both the home and the roaming folder are links here. Both sit at or above the roaming folder,
  // so the save follows them into dotfiles.
  fs::create_directory_symlink(tmp.path() / "dotfiles", tmp.path() / "real-home" / ".config");
  env.set("HOME", (tmp.path() / "home-link").string());
  ASSERT_TRUE(save_json_file("sample.json", mine));
  EXPECT_TRUE(fs::exists(tmp.path() / "dotfiles" / "tarnlink" / "tarnlink" / "config" / "sample.json"));
  EXPECT_EQ(load_json_file<Sample>("sample.json"), mine);
}

TEST_F(StorageTest, WriteFailureNamesTheFile) {
  // A folder in the way of the file.
  std::filesystem::create_directories(dir() / "sample.json" / "sub");
  auto r = save_json_file("sample.json", Sample{});
  ASSERT_FALSE(r);
  // The outer message names the path and wraps one cause, which carries a system error code.
  EXPECT_EQ(r.error().message(), "writing " + (dir() / "sample.json").string());
  EXPECT_EQ(r.error().messages().size(), 2u);
  EXPECT_TRUE(r.error().code());
}

}  // namespace
}  // namespace tarnlink::storage
