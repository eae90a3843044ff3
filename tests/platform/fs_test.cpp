#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/folder_walk.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {
namespace {

// A folder under the temporary folder whose name no ANSI code page can
// show; removed at the end.
class NonAsciiFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per test: ctest runs them side by side.
    std::random_device rd;
    dir_ = temp_dir().value() / path_from_utf8(fmt::format("tarnlink-t\u00e9st-\u65e5\u672c-{:08x}{:08x}", rd(), rd()));
    ASSERT_TRUE(platform::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(path_to_utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(NonAsciiFolder, FilesAreWrittenAndReadBack) {
  const fs::path plain = dir_ / path_from_utf8("r\u00e9glages.json");
  ASSERT_TRUE(write_file(plain, "a longer first text"));
  ASSERT_TRUE(write_file(plain, "second"));  // truncated, not overwritten in part
  auto got = read_file(plain);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "second");
  EXPECT_TRUE(file_exists(plain));
  EXPECT_TRUE(platform::is_regular_file(plain));
  EXPECT_FALSE(read_file(dir_ / "missing"));
}

// Every way a Folder writes a file leaves exactly the new bytes over a
// longer old file, and nothing else in the folder.
TEST_F(NonAsciiFolder, EveryFolderWriterLeavesExactlyTheNewText) {
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder) << folder.error().chain();
  using Writer = std::function<Result<void>(const Folder&, std::string_view, std::string_view)>;
  const struct {
    const char* what;
    Writer write;
  } writers[] = {
      {"write_file", [](const Folder& f, auto n, auto b) { return f.write_file(n, b); }},
      {"write_file owner-only", [](const Folder& f, auto n, auto b) { return f.write_file(n, b, Readers::OwnerOnly); }},
      {"replace_file", [](const Folder& f, auto n, auto b) { return f.replace_file(n, b); }},
      {"replace_file owner-only",
       [](const Folder& f, auto n, auto b) { return f.replace_file(n, b, Readers::OwnerOnly); }},
      {"create_truncate",
       [](const Folder& f, auto n, auto b) -> Result<void> {
         auto out = TL_TRY(f.create_truncate(n));
         out.write_all(b);
         return {};
       }},
  };
  const std::string name = "\u79d8\u5bc6.json";
  for (const auto& w : writers) {
    for (std::string_view text : {"a first text, longer than the next", "short", ""}) {
      auto r = w.write(*folder, name, text);
      ASSERT_TRUE(r) << w.what << ": " << r.error().chain();
      EXPECT_EQ(folder->read_file(name).value_or("<none>"), text) << w.what;
      EXPECT_EQ(read_file(dir_ / path_from_utf8(name)).value_or("<none>"), text) << w.what;
    }
    EXPECT_EQ(entries(dir_), std::vector<std::string>{name}) << w.what;
    ASSERT_TRUE(folder->remove_file(name)) << w.what;
    EXPECT_FALSE(folder->file_exists(name)) << w.what;
  }
}

// Whatever a crash or someone else left at the temporary name, a folder
// included, a whole-file write still happens.
TEST_F(NonAsciiFolder, NothingAtTheTemporaryNameStopsAReplace) {
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder) << folder.error().chain();
  const std::string tmp = Folder::temporary_name("status.json");
  EXPECT_EQ(tmp, "status.json.tmp");
  ASSERT_TRUE(folder->write_file(tmp, "left by a crash"));
  ASSERT_TRUE(folder->replace_file("status.json", "1"));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"status.json"});

  ASSERT_TRUE(platform::create_directories(dir_ / path_from_utf8(tmp) / "inside"));
  for (auto readers : {Readers::Anyone, Readers::OwnerOnly}) {
    auto r = folder->replace_file("status.json", "a longer text");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(folder->read_file("status.json").value_or("<none>"), "a longer text");
    r = folder->replace_file("status.json", "2", readers);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(folder->read_file("status.json").value_or("<none>"), "2");
  }
}

// Folders below a known folder: made one at a time where asked, found only
// where they exist, and named in the errors.
TEST_F(NonAsciiFolder, FoldersBelowAKnownFolder) {
  const fs::path below = dir_.filename() / path_from_utf8("\u00e9t\u00e9") / "config";
  auto none = Folder::find_below(temp_dir().value(), below);
  ASSERT_TRUE(none) << none.error().chain();
  EXPECT_FALSE(*none);
  auto missing = Folder::open_below(temp_dir().value(), below, Folder::IfMissing::Fail);
  EXPECT_FALSE(missing);

  auto made = Folder::open_below(temp_dir().value(), below, Folder::IfMissing::Create);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(made->path(), temp_dir().value() / below);
  ASSERT_TRUE(made->write_file("state.json", "{}"));
  EXPECT_EQ(read_file(dir_ / path_from_utf8("\u00e9t\u00e9") / "config" / "state.json").value_or("<none>"), "{}");
  auto found = Folder::find_below(temp_dir().value(), below);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->read_file("state.json").value_or("<none>"), "{}");

  // The same folder by a path from outside, with "." and ".." in it.
  auto outside = Folder::open(dir_ / "." / path_from_utf8("\u00e9t\u00e9") / ".." / path_from_utf8("\u00e9t\u00e9") /
                              "config");
  ASSERT_TRUE(outside) << outside.error().chain();
  EXPECT_EQ((*outside).read_file("state.json").value_or("<none>"), "{}");

  // A file where a folder should be.
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  EXPECT_FALSE(Folder::open_below(temp_dir().value(), dir_.filename() / "file" / "config", Folder::IfMissing::Create));
  EXPECT_FALSE(Folder::open(dir_ / "file"));

  // Only folder names below the known folder.
  std::vector<const char*> refused{"..", "a/../.."};
  if (fs::path::preferred_separator == '\\') refused.push_back("a/x:stream");
  for (const char* relative : refused) {
    auto r = Folder::open_below(temp_dir().value(), path_from_utf8(relative), Folder::IfMissing::Fail);
    ASSERT_FALSE(r) << relative;
    EXPECT_TRUE(r.error().message().starts_with("not a folder name")) << r.error().message();
  }
}

// A folder's identity is the same however the path spells it, and two
// folders never share one; a file has none.
TEST_F(NonAsciiFolder, FolderIdentities) {
  using folder_walk::identity;
  const fs::path a = dir_ / path_from_utf8("\u00e9t\u00e9");
  ASSERT_TRUE(platform::create_directories(a));
  ASSERT_TRUE(platform::create_directories(dir_ / "b"));
  ASSERT_TRUE(write_file(dir_ / "file", "x"));
  auto id = identity(a);
  ASSERT_TRUE(id);
  EXPECT_EQ(identity(dir_ / "b" / ".." / path_from_utf8("\u00e9t\u00e9") / "."), id);
  EXPECT_NE(identity(dir_ / "b"), id);
  if (fs::path::preferred_separator == '\\') {
    EXPECT_EQ(identity(dir_ / "B"), identity(dir_ / "b"));
  }
  EXPECT_NE(identity(dir_), id);
  EXPECT_FALSE(identity(dir_ / "file"));
  EXPECT_FALSE(identity(dir_ / "missing"));
}

// Of the ids a file system answers, the wide one wins where it is given (on
// ReFS two folders may share the 64-bit index), and an id of zeros (what
// some SMB servers answer) names no folder, so it never matches another.
TEST(FolderIdentityChoice, WideIdsWinAndZerosNameNothing) {
  using folder_walk::choose_identity;
  using folder_walk::Identity;
  using folder_walk::identity_of_index;
  auto wide = [](uint64_t volume, uint8_t low, uint8_t high) {
    Identity id{volume, {}};
    id.file[0] = low;
    id.file[15] = high;
    return id;
  };
  const Identity zeros{0x1122334455667788, {}};
  const Identity index = identity_of_index(0x55667788, 0x0001000000000005);
  const struct {
    const char* what;
    std::optional<Identity> wide;
    Identity index;
    std::optional<Identity> want;
  } cases[] = {
      {"wide id given", wide(0x1122334455667788, 5, 7), index, wide(0x1122334455667788, 5, 7)},
      {"no wide id offered", std::nullopt, index, index},
      {"wide id of zeros", zeros, index, index},
      {"both zeros", zeros, identity_of_index(0x55667788, 0), std::nullopt},
      {"index of zeros alone", std::nullopt, identity_of_index(0x55667788, 0), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_identity(c.wide, c.index), c.want) << c.what;
  // Two folders whose 64-bit indexes agree but whose wide ids differ.
  EXPECT_NE(choose_identity(wide(1, 5, 7), index), choose_identity(wide(1, 5, 8), index));
}

// A 64-bit file index (on Windows two 32-bit halves) and the volume count
// whole: two that differ only above bit 31 are two objects.
TEST(FolderIdentityChoice, IndexesDifferingOnlyInTheirHighHalvesDiffer) {
  using folder_walk::identity_of_index;
  const uint64_t index = 0x0000000700000005;
  for (uint64_t high : {uint64_t{1} << 32, uint64_t{1} << 63, uint64_t{0xffffffff00000000}}) {
    EXPECT_NE(identity_of_index(1, index), identity_of_index(1, index ^ high)) << std::hex << high;
    EXPECT_NE(identity_of_index(index, 1), identity_of_index(index ^ high, 1)) << std::hex << high;
  }
  EXPECT_EQ(identity_of_index(index, index), identity_of_index(index, index));
}

TEST_F(NonAsciiFolder, PathsKeepTheirTextBothWays) {
  const std::string text = path_to_utf8(dir_ / path_from_utf8("\U0001F642 f\u00fcr"));
  EXPECT_NE(text.find("tarnlink-t\u00e9st-\u65e5\u672c"), std::string::npos) << text;
  EXPECT_NE(text.find("\U0001F642 f\u00fcr"), std::string::npos) << text;
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

}  // namespace
}  // namespace tarnlink::platform
