#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <random>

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
    dir_ = temp_dir() / path_from_utf8(fmt::format("tarnlink-t\u00e9st-\u65e5\u672c-{:08x}{:08x}", rd(), rd()));
    ASSERT_TRUE(platform::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(NonAsciiFolder, FilesAreWrittenAndReadBack) {
  const fs::path plain = dir_ / path_from_utf8("r\u00e9glages.json");
  ASSERT_TRUE(write_file(plain, "first"));
  ASSERT_TRUE(write_file(plain, "second"));  // truncated, not appended
  auto got = read_file(plain);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "second");

  const fs::path atomic = dir_ / path_from_utf8("\u79d8\u5bc6.json");
  ASSERT_TRUE(write_file_atomic(atomic, "secret", true));
  ASSERT_TRUE(write_file_atomic(atomic, "secret 2", true));
  got = read_file(atomic);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(*got, "secret 2");
  // Only the file itself is left behind, no temporary copies.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);

  EXPECT_TRUE(file_exists(atomic));
  EXPECT_TRUE(platform::is_regular_file(atomic));
  ASSERT_TRUE(remove_file(atomic));
  EXPECT_FALSE(file_exists(atomic));
  EXPECT_FALSE(read_file(atomic));
}

TEST_F(NonAsciiFolder, PathsKeepTheirTextBothWays) {
  const std::string text = path_to_utf8(dir_ / path_from_utf8("\U0001F642 f\u00fcr"));
  EXPECT_NE(text.find("tarnlink-t\u00e9st-\u65e5\u672c"), std::string::npos) << text;
  EXPECT_NE(text.find("\U0001F642 f\u00fcr"), std::string::npos) << text;
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

}  // namespace
}  // namespace tarnlink::platform
