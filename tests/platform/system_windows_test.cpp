#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/known_folders.hpp"
#include "platform/locale.hpp"
#include "platform/system.hpp"

namespace tarnlink::platform {
namespace {

TEST(WindowsSystem, KnownFoldersAndTheTemporaryFolderExist) {
  auto roaming = roaming_app_data_dir();
  auto local = local_app_data_dir();
  ASSERT_TRUE(roaming) << roaming.error().chain();
  ASSERT_TRUE(local) << local.error().chain();
  for (const auto& dir : {*roaming, *local, temp_dir().value()}) {
    EXPECT_TRUE(dir.is_absolute()) << path_to_utf8(dir);
    EXPECT_TRUE(fs::is_directory(dir)) << path_to_utf8(dir);
  }
  EXPECT_NE(*roaming, *local);
  // No trailing separator on the temporary folder.
  std::string temp = path_to_utf8(temp_dir().value());
  EXPECT_NE(temp.back(), '\\') << temp;
}

TEST(WindowsSystem, ExecutablePathAndEnvironment) {
  auto exe = executable_path();
  ASSERT_TRUE(exe) << exe.error().chain();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(path_to_utf8(exe->filename()), "test_platform.exe");
  EXPECT_FALSE(get_env("TARNLINK_SURELY_UNSET_VARIABLE"));
  EXPECT_TRUE(get_env("PATH"));
  // Every name the system lists is a language name, never empty.
  for (const auto& lang : preferred_ui_languages()) EXPECT_FALSE(lang.empty());
}

}  // namespace
}  // namespace tarnlink::platform
