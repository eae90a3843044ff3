// The Windows executable as a user runs it, with folders whose names no
// ANSI code page can show: helper mode's error.txt and the provisioning
// API's extra CA file must land in and come from those very folders, however
// the path to them is spelled.
#include "support/tls_server_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <set>
#include <vector>

#include "platform/command.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "support/cli_windows.hpp"
#include "support/remove_tree_windows.hpp"

namespace tarnlink::cli {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::path_to_utf8;

using testing::ScopedEnv;

class NonAsciiFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::random_temp_folder("tarnlink");
    dir_ = root_ / path_from_utf8("H\u00e9lper \u65e5\u672c");
    ASSERT_TRUE(platform::create_directories(dir_));
    cli_ = testing::cli_executable();
    ASSERT_FALSE(cli_.empty());
  }
  void TearDown() override { tarnlink::testing::remove_tree(root_.native()); }
  std::string read(const fs::path& p) { return platform::read_file(p).value_or("<none>"); }

  fs::path root_;
  fs::path dir_;
  std::string cli_;
};

TEST_F(NonAsciiFolders, HelperStartUpFailureWritesErrorTxtInItsFolder) {
  ScopedEnv log(L"TARNLINK_LOG_STYLE", "never");
  const std::string config = path_to_utf8(dir_ / path_from_utf8("missing.conf"));
  auto run = platform::run_process({cli_, "helper", config});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  const std::string error = read(dir_ / path_from_utf8("error.txt"));
  EXPECT_TRUE(error.starts_with("reading " + config + ": ")) << error;
  EXPECT_NE(read(dir_ / path_from_utf8("helper.log")).find("ERROR tarnlink_cli] reading " + config), std::string::npos);

  // Without a path the fallback folder in the temporary folder is used.
  ScopedEnv tmp(L"TMP", path_to_utf8(root_));
  ScopedEnv temp(L"TEMP", path_to_utf8(root_));
  const fs::path fallback = root_ / path_from_utf8("tarnlink");
  ASSERT_TRUE(platform::create_directories(fallback));
  run = platform::run_process({cli_, "helper"});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(read(fallback / path_from_utf8("error.txt")), "usage: tarnlink-cli helper <cfg.conf>");
}

// Given the extended-length form of the configuration's path and started in
// the root of its drive, the helper works beside the configuration and
// leaves nothing in that root.
TEST_F(NonAsciiFolders, HelperGivenTheExtendedLengthFormWorksBesideTheConfiguration) {
  ScopedEnv log(L"TARNLINK_LOG_STYLE", "never");
  const std::wstring drive_root = dir_.native().substr(0, 3);
  ASSERT_EQ(drive_root.substr(1), L":\\");
  // Only the helper's own files count: tests running beside this one may
  // write theirs into the same root (the folder-spelling tests do).
  auto root_entries = [&] {
    static const std::set<std::wstring> helper_files = {L"error.txt",   L"helper.log",  L"helper.alive",
                                                        L"status.json", L"tunnel.conf", L"exported.conf",
                                                        L"selftest.txt", L"gui.alive"};
    std::vector<std::wstring> out;
    for (const auto& e : fs::directory_iterator(fs::path(drive_root))) {
      std::wstring name = e.path().filename().native();
      for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
      if (helper_files.contains(name)) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = root_entries();
  const std::string config = path_to_utf8(fs::path(L"\\\\?\\" + (dir_ / path_from_utf8("cfg.conf")).native()));

  wchar_t cwd[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, cwd), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(drive_root.c_str()));
  auto run = platform::run_process({cli_, "helper", config});
  ::SetCurrentDirectoryW(cwd);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  const std::string error = read(dir_ / path_from_utf8("error.txt"));
  EXPECT_TRUE(error.starts_with("reading " + config + ": ")) << error;
  EXPECT_NE(read(dir_ / path_from_utf8("helper.log")).find("ERROR tarnlink_cli] reading " + config), std::string::npos);
  EXPECT_EQ(root_entries(), before);
}

// A helper folder whose last name ends in a blank is that very folder, as
// the system finds the configuration in it; the folder of the name without
// the blank (a decoy with a configuration and a quit request) is never
// touched.
TEST_F(NonAsciiFolders, HelperFolderWhoseNameEndsInABlankIsThatFolder) {
  ScopedEnv log(L"TARNLINK_LOG_STYLE", "never");
  const fs::path decoy = dir_ / path_from_utf8("gui");
  const fs::path real = dir_ / path_from_utf8("gui ");
  ASSERT_TRUE(platform::create_directories(decoy));
  ASSERT_TRUE(::CreateDirectoryW((L"\\\\?\\" + real.native()).c_str(), nullptr)) << ::GetLastError();
  ASSERT_TRUE(platform::write_file(decoy / path_from_utf8("cfg.conf"), "[Interface]\n"));
  ASSERT_TRUE(platform::write_file(decoy / path_from_utf8("quit"), ""));
  const fs::path exact(L"\\\\?\\" + real.native());

  const std::string config = path_to_utf8(real / path_from_utf8("cfg.conf"));
  auto run = platform::run_process({cli_, "helper", config});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 1);
  const std::string error = read(exact / path_from_utf8("error.txt"));
  EXPECT_TRUE(error.starts_with("reading " + config + ": ")) << error;
  EXPECT_NE(read(exact / path_from_utf8("helper.log")).find("ERROR tarnlink_cli] reading " + config), std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(decoy)) left.push_back(path_to_utf8(e.path().filename()));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cfg.conf", "quit"}));
}

// A configuration path in a root (of a drive or a share, in any spelling)
// has no folder: the helper says so, in the fallback folder's error.txt and
// helper.log.
TEST_F(NonAsciiFolders, HelperGivenAPathInARootReportsItInTheFallbackFolder) {
  ScopedEnv log(L"TARNLINK_LOG_STYLE", "never");
  ScopedEnv tmp(L"TMP", path_to_utf8(root_));
  ScopedEnv temp(L"TEMP", path_to_utf8(root_));
  const fs::path fallback = root_ / path_from_utf8("tarnlink");
  ASSERT_TRUE(platform::create_directories(fallback));
  for (const char* config : {"\\\\?\\C:\\", "\\\\localhost\\share\\", "C:\\", "\\\\?\\UNC\\localhost\\share\\"}) {
    SCOPED_TRACE(config);
    (void)::DeleteFileW((fallback / L"error.txt").c_str());
    (void)::DeleteFileW((fallback / L"helper.log").c_str());
    auto run = platform::run_process({cli_, "helper", config});
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(read(fallback / path_from_utf8("error.txt")), "helper config path has no parent directory");
    EXPECT_NE(read(fallback / path_from_utf8("helper.log")).find("ERROR tarnlink_cli] helper config path has no parent directory"),
              std::string::npos);
  }
}

// A word with an unpaired surrogate has no UTF-8 form; turned into U+FFFD
// it would name another folder (here a decoy), so it is refused.
TEST_F(NonAsciiFolders, HelperGivenAWordWithAnUnpairedSurrogateIsRefused) {
  const fs::path decoy = dir_ / fs::path(L"gui\xfffd");
  ASSERT_TRUE(platform::create_directories(decoy));
  ASSERT_TRUE(platform::write_file(decoy / path_from_utf8("quit"), ""));
  const fs::path err_file = root_ / path_from_utf8("stderr.txt");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = ::CreateFileW(err_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(err, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = err;
  si.hStdError = err;
  std::wstring line = L"\"" + path_from_utf8(cli_).native() + L"\" helper \"" + dir_.native() + L"\\gui\xd800\\cfg.conf\"";
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  ::CloseHandle(err);
  ASSERT_TRUE(started) << ::GetLastError();
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(pi.hProcess, 99);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 1u);
  EXPECT_NE(read(err_file).find("word 1 of the command line is not valid UTF-16 (an unpaired surrogate)"), std::string::npos)
      << read(err_file);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(decoy)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{fs::path(L"quit")});
}

TEST_F(NonAsciiFolders, ServersTrustsTheCaFileInSuchAFolder) {
  using namespace tarnlink::testing;
  auto ca_key = new_key();
  auto server_key = new_key();
  auto ca = make_cert(ca_key.get(), "tarnlink test ca", nullptr, ca_key.get(), true);
  auto server_cert = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  TlsServer server(server_key.get(), server_cert.get(),
                   R"([{"host":"a.example","protocols":["wireguard"]},{"host":"b.example","protocols":["open_vpn_udp"]}])");
  const fs::path ca_file = dir_ / path_from_utf8("t\u00e9st-ca.pem");
  ASSERT_TRUE(platform::write_file(ca_file, to_pem(ca.get())));

  ScopedEnv url(L"TARNLINK_API_URL", "https://localhost:" + std::to_string(server.port()));
  ScopedEnv ca_env(L"TARNLINK_API_CA_FILE", path_to_utf8(ca_file));
  auto run = platform::run_process({cli_, "servers"});
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_NE(run->out.find("a.example"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("1 wireguard servers"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace tarnlink::cli
