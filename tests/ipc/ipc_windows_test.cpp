// The helper's files on Windows, in a folder with a non-ASCII name, while
// the GUI holds them open for reading.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <random>
#include <vector>

#include "ipc/ipc.hpp"
#include "platform/fs.hpp"

namespace tarnlink::ipc {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;

class HeldReader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = platform::temp_dir().value() / path_from_utf8(fmt::format("tarnlink-H\u00e9lper \u65e5\u672c-{:08x}", rd()));
    ASSERT_TRUE(platform::create_directories(dir_));
    auto folder = platform::Folder::open(dir_);
    ASSERT_TRUE(folder) << folder.error().chain();
    folder_ = std::move(*folder);
  }
  void TearDown() override {
    folder_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Opens the file for reading as a GUI would, with the given sharing.
  HANDLE hold(std::string_view name, DWORD share) {
    return ::CreateFileW((dir_ / path_from_utf8(name)).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::string read(std::string_view name) {
    return platform::read_file(dir_ / path_from_utf8(name)).value_or("<none>");
  }

  fs::path dir_;
  std::optional<platform::Folder> folder_;
};

TEST_F(HeldReader, StatusWritesGoOnWhileTheGuiReads) {
  const struct {
    const char* what;
    DWORD share;
  } readers[] = {
      {"read and write", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"read, write and delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  // A reader that lets nobody write the file blocks every writer: Windows
  // 10 replaces it still when it allows a delete (the rename with POSIX
  // semantics), wine does not; one that allows neither cannot be helped.
  uint64_t generation = 0;
  for (const auto& r : readers) {
    ASSERT_TRUE(write_status_json(*folder_, "", {}, "", ++generation));
    ASSERT_TRUE(write_error_file(*folder_, "first"));
    HANDLE status = hold(kStatusJson, r.share);
    HANDLE error = hold(kErrorTxt, r.share);
    ASSERT_NE(status, INVALID_HANDLE_VALUE) << r.what;
    ASSERT_NE(error, INVALID_HANDLE_VALUE) << r.what;
    auto written = write_status_json(*folder_, "tun0", {}, "", ++generation);
    EXPECT_TRUE(written) << r.what << ": " << written.error().chain();
    EXPECT_TRUE(write_error_file(*folder_, "second")) << r.what;
    EXPECT_TRUE(write_helper_alive(*folder_)) << r.what;
    ::CloseHandle(status);
    ::CloseHandle(error);
    EXPECT_NE(read(kStatusJson).find(fmt::format(R"("generation":{})", generation)), std::string::npos) << r.what;
    EXPECT_EQ(read(kErrorTxt), "second") << r.what;
  }
  // Nothing but the files themselves is left behind.
  (void)clear_ipc_files(*folder_);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

// Where TMP and TEMP cannot be used (longer than a path may be), there is
// no temporary folder: no shared folder stands in for it, and the fallback
// directory and the export fail with that reason.
TEST(NoTemporaryFolder, TheFallbackDirectoryAndTheExportFailCleanly) {
  struct Saved {
    const wchar_t* name;
    std::optional<std::wstring> value;
  };
  std::vector<Saved> saved;
  for (const wchar_t* name : {L"TMP", L"TEMP", L"TARNLINK_EXPORT_CONF"}) {
    wchar_t buf[4096];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
    saved.push_back({name, n > 0 && n < 4096 ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt});
  }
  const std::wstring too_long = L"C:\\" + std::wstring(300, L'x');
  ::SetEnvironmentVariableW(L"TMP", too_long.c_str());
  ::SetEnvironmentVariableW(L"TEMP", too_long.c_str());
  ::SetEnvironmentVariableW(L"TARNLINK_EXPORT_CONF", L"1");

  auto temp = platform::temp_dir();
  auto dir = ipc_dir();
  auto opened = open_ipc_dir(platform::Folder::IfMissing::Create);
  export_config("PrivateKey = x");
  for (const auto& s : saved) ::SetEnvironmentVariableW(s.name, s.value ? s.value->c_str() : nullptr);

  ASSERT_FALSE(temp) << platform::path_to_utf8(*temp);
  EXPECT_EQ(temp.error().message(), "cannot name the temporary folder");
  ASSERT_FALSE(dir) << platform::path_to_utf8(*dir);
  EXPECT_EQ(dir.error().message(), "cannot name the temporary folder");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "cannot name the temporary folder");
  std::error_code ec;
  EXPECT_FALSE(fs::exists(L"C:\\Windows\\Temp\\tarnlink", ec));
}

}  // namespace
}  // namespace tarnlink::ipc
