// The helper at log-off under wine: the session's end reaches its hidden
// window, and the answer waits until the tunnel's network changes are
// rolled back. The system's powershell is a recording stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <windows.h>

#include "main/helper.hpp"
#include "netconfig/apply.hpp"
#include "netconfig/netconfig.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "storage/config_dir.hpp"
#include "support/import_standin.hpp"
#include "support/session_end_window.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Wine lacks the IP Helper's FlushIpPathTable (a call ends the process), so
// this process's import of it is pointed at a stand-in that counts calls.
std::atomic<int> g_flushes{0};
DWORD WINAPI flush_standin(USHORT) {
  g_flushes.fetch_add(1);
  return NO_ERROR;
}

// A tunnel whose network state is one NRPT rule, journalled as the real
// apply journals it; stopping it rolls the journal back.
class NrptTunnel : public tunnel::TunnelImpl {
 public:
  explicit NrptTunnel(netconfig::Restorer restorer) : restorer_(std::move(restorer)) {}
  tunnel::TunnelKind kind() const override { return tunnel::TunnelKind::WireGuard; }
  const std::string& interface_name() const override { return name_; }
  std::optional<std::string> last_error() const override { return std::nullopt; }
  bool is_healthy() const override { return true; }
  tunnel::TunnelStats stats() const override { return {}; }
  void stop() override { netconfig::rollback(restorer_); }

 private:
  netconfig::Restorer restorer_;
  std::string name_ = "Tarnlink";
};

TEST(HelperSessionEnd, LogoffRollsBackBeforeTheAnswer) {
  if (!running_under_wine()) GTEST_SKIP() << "puts a stand-in into the system folder: only in a wine prefix";
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  fs::path powershell = fs::path(std::wstring(system, n)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
  tarnlink::testing::ImportStandIn flush("iphlpapi.dll", "FlushIpPathTable", reinterpret_cast<void*>(&flush_standin));
  ASSERT_TRUE(flush.active());
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error().chain();
  // Wine's own powershell is moved aside, not overwritten: the prefix may
  // share the file with others through a hard link.
  fs::path saved = powershell;
  saved += L".tarnlink-saved";
  fs::create_directories(powershell.parent_path());
  bool had_one = fs::exists(powershell);
  if (had_one) {
    ASSERT_TRUE(::MoveFileExW(powershell.c_str(), saved.c_str(), MOVEFILE_REPLACE_EXISTING));
  }
  struct Restore {
    fs::path standin, saved;
    bool had_one;
    ~Restore() {
      ::DeleteFileW(standin.c_str());
      if (had_one) ::MoveFileExW(saved.c_str(), standin.c_str(), 0);
    }
  } restore{powershell, saved, had_one};
  ASSERT_TRUE(::CopyFileW((exe->parent_path() / L"record_words.exe").c_str(), powershell.c_str(), TRUE));

  fs::path dir = fs::temp_directory_path() / ("tarnlink-session-end-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(dir);
  struct RemoveAll {
    fs::path path;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_dir{dir};
  fs::path record = dir / "record.txt";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TARNLINK_RECORD_FILE", record.c_str()));
  auto config = storage::config_dir();
  ASSERT_TRUE(config) << config.error().chain();
  fs::path journal = *config / "netstate.json";
  std::ofstream(dir / "cfg.conf") << "a tunnel";

  HelperHooks hooks;
  hooks.restore_leftovers = [] { return Result<bool>(false); };
  hooks.connect = [](std::string_view) -> Result<tunnel::Tunnel> {
    netconfig::Restorer restorer;
    netconfig::install_nrpt_rule(restorer, {net::Ipv4Addr(10, 64, 0, 1)});
    return tunnel::Tunnel(std::make_unique<NrptTunnel>(std::move(restorer)));
  };
  hooks.pass_period = 20ms;
  StopFlag stop = hooks.console_stop;
  Result<void> result;
  std::thread helper([&] { result = run_helper_with(platform::path_to_utf8(dir / "cfg.conf"), hooks); });
  struct Join {
    std::thread& t;
    StopFlag stop;
    ~Join() {
      stop.set();
      if (t.joinable()) t.join();
    }
  } join{helper, stop};

  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "status.json") && fs::exists(journal); }));
  const std::string remove = "-NoProfile -Command " + netconfig::nrpt_remove_script();
  const std::string add = "-NoProfile -Command " + netconfig::nrpt_add_script({net::Ipv4Addr(10, 64, 0, 1)});
  ASSERT_EQ(lines_of(record), (std::vector<std::string>{remove, add}));

  HWND window = tarnlink::testing::session_end_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  EXPECT_FALSE(stop.is_set());
  ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);

  // Answered: the rule is removed, the journal gone, the helper's files
  // cleared.
  EXPECT_EQ(lines_of(record), (std::vector<std::string>{remove, add, remove}));
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(g_flushes.load(), 2);  // IPv4 and IPv6
  EXPECT_FALSE(fs::exists(dir / "status.json"));
  helper.join();
  EXPECT_TRUE(result) << result.error().chain();
}

}  // namespace
}  // namespace tarnlink::cli
