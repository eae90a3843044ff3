#include <gtest/gtest.h>

#include <string>

#include "support/import_standin.hpp"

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

// A system whose temporary folder is `g_temp_path`, answering as Windows
// documents it: the length written, or the length needed when the buffer
// is too small. (Wine refuses a TMP longer than MAX_PATH outright, so only a
// stand-in shows the second answer.) GetTempPath2W is hidden, so that the
// older call is taken on every system.
std::wstring g_temp_path;
tarnlink::testing::ImportStandIn* g_get_proc = nullptr;

DWORD WINAPI temp_path_standin(DWORD size, LPWSTR buf) {
  if (g_temp_path.size() + 1 > size) return static_cast<DWORD>(g_temp_path.size() + 1);
  g_temp_path.copy(buf, g_temp_path.size());
  buf[g_temp_path.size()] = L'\0';
  return static_cast<DWORD>(g_temp_path.size());
}

FARPROC WINAPI get_proc_standin(HMODULE module, LPCSTR name) {
  if (reinterpret_cast<uintptr_t>(name) > 0xffff && std::string(name) == "GetTempPath2W") return nullptr;
  return g_get_proc->original<decltype(&::GetProcAddress)>()(module, name);
}

TEST(WindowsSystem, TheTemporaryFolderIsTakenOnlyWhenItFitsTheBuffer) {
  tarnlink::testing::ImportStandIn temp_path("kernel32.dll", "GetTempPathW", reinterpret_cast<void*>(&temp_path_standin));
  tarnlink::testing::ImportStandIn get_proc("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&get_proc_standin));
  ASSERT_TRUE(temp_path.active() && get_proc.active());
  g_get_proc = &get_proc;
  auto folder = [](size_t length) { return L"C:\\" + std::wstring(length - 4, L'x') + L"\\"; };
  const struct {
    size_t length;  // with the trailing separator
    bool taken;
  } cases[] = {{20, true}, {MAX_PATH, true}, {MAX_PATH + 1, true}, {MAX_PATH + 2, false}, {MAX_PATH + 40, false},
               {4 * MAX_PATH, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    g_temp_path = folder(c.length);
    auto temp = temp_dir();
    if (c.taken) {
      ASSERT_TRUE(temp) << temp.error().chain();
      EXPECT_EQ(temp->native(), g_temp_path.substr(0, c.length - 1));
    } else {
      ASSERT_FALSE(temp) << path_to_utf8(*temp);
      EXPECT_EQ(temp.error().message(), "cannot name the temporary folder");
      EXPECT_EQ(temp.error().code().value(), ERROR_FILENAME_EXCED_RANGE);
    }
  }
}

}  // namespace
}  // namespace tarnlink::platform
