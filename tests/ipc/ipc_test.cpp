#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "ipc/ipc.hpp"
#include "platform/fs.hpp"

namespace tarnlink::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class IpcDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tlk-ipc-{}-{}", ::testing::UnitTest::GetInstance()->random_seed(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto folder = platform::Folder::open(dir_);
    ASSERT_TRUE(folder) << folder.error().chain();
    folder_ = std::move(*folder);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(std::string_view name, std::string_view bytes) {
    std::ofstream(dir_ / std::string(name), std::ios::binary) << bytes;
  }
  std::string get(std::string_view name) { return platform::read_file(dir_ / std::string(name)).value_or("<none>"); }
  fs::path dir_;
  std::optional<platform::Folder> folder_;
};

TEST(Fingerprint, FirstEightBytesOfSha256) {
  EXPECT_EQ(fingerprint_config("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(fingerprint_config(""), "e3b0c44298fc1c14");
  EXPECT_NE(fingerprint_config("[Interface]"), fingerprint_config("[Interface]\n"));
}

TEST(StatusJson, ByteForByte) {
  TunnelFigures up{1234, 5678, std::chrono::milliseconds(4900)};
  EXPECT_EQ(status_json(1714564800, "Tarnlink", up, "0123456789abcdef", 2),
            R"({"updated_unix":1714564800,"interface":"Tarnlink","last_handshake_secs":4,"tx_bytes":1234,)"
            R"("rx_bytes":5678,"config_fingerprint":"0123456789abcdef","generation":2})");
  EXPECT_EQ(status_json(std::nullopt, "", {}, "", 7),
            R"({"updated_unix":0,"interface":"","last_handshake_secs":null,"tx_bytes":0,"rx_bytes":0,)"
            R"("config_fingerprint":"","generation":7})");
  EXPECT_EQ(status_json(1, "a\"b\\", {}, "", 0).substr(0, 38), R"({"updated_unix":1,"interface":"a\"b\\")");
}

TEST_F(IpcDir, WritesHaveNoLineFeed) {
  ASSERT_TRUE(write_helper_alive(*folder_));
  auto alive = get(kHelperAlive);
  EXPECT_FALSE(alive.empty());
  EXPECT_EQ(alive.find_first_not_of("0123456789"), std::string::npos);
  ASSERT_TRUE(write_error_file(*folder_, "a: b"));
  EXPECT_EQ(get(kErrorTxt), "a: b");
  ASSERT_TRUE(write_status_json(*folder_, "tun0", {}, "", 3));
  EXPECT_EQ(get(kStatusJson).back(), '}');
}

TEST_F(IpcDir, GuiHeartbeatStaleness) {
  const Duration now = std::chrono::seconds(1'700'000'000);
  struct Case {
    std::string content;
    bool stale;
  };
  const Case cases[] = {
      {"1700000000", false},         {"1700000000\r\n", false},   {"+1699999990", false},
      {"1699999970", false},  // exactly 30 s old
      {"1699999969", true},   // 31 s old
      {"1700000600", false},  // ten minutes in the future
      {"-1700000000", true},         {"17000a0000", true},        {"", true},
      {"  \n", true},                {"+", true},                 {"123456789012345678901", true},
      {"\xff\xfe", true},
  };
  for (const auto& c : cases) {
    put(kGuiAlive, c.content);
    EXPECT_EQ(gui_heartbeat_stale_at(*folder_, now), c.stale) << '"' << c.content << '"';
  }
  fs::remove(dir_ / "gui.alive");
  EXPECT_TRUE(gui_heartbeat_stale_at(*folder_, now));
  // A clock before 1970 never finds the GUI stale.
  put(kGuiAlive, "5");
  EXPECT_FALSE(gui_heartbeat_stale_at(*folder_, Duration(-10s)));
}

TEST_F(IpcDir, StopAndQuitRequests) {
  EXPECT_FALSE(take_stop_request(*folder_));
  put(kStop, "");
  EXPECT_TRUE(take_stop_request(*folder_));
  EXPECT_FALSE(fs::exists(dir_ / "stop"));
  EXPECT_FALSE(quit_requested(*folder_));
  put(kQuit, "x");
  EXPECT_TRUE(quit_requested(*folder_));
  EXPECT_TRUE(quit_requested(*folder_));  // stays
  // A link counts by its own existence, even when dangling.
  fs::create_symlink(dir_ / "nowhere", dir_ / "stop");
  EXPECT_TRUE(take_stop_request(*folder_));
  EXPECT_FALSE(fs::is_symlink(dir_ / "stop"));
}

TEST_F(IpcDir, TunnelConfTakenOnlyWhenReadableText) {
  EXPECT_EQ(take_tunnel_conf(*folder_), std::nullopt);
  put(kTunnelConf, "[Interface]\n");
  EXPECT_EQ(take_tunnel_conf(*folder_), "[Interface]\n");
  EXPECT_FALSE(fs::exists(dir_ / "tunnel.conf"));
  put(kTunnelConf, "");
  EXPECT_EQ(take_tunnel_conf(*folder_), "");

  // Not UTF-8: neither taken nor deleted.
  put(kTunnelConf, "bad \xff");
  EXPECT_EQ(take_tunnel_conf(*folder_), std::nullopt);
  EXPECT_TRUE(fs::exists(dir_ / "tunnel.conf"));
  fs::remove(dir_ / "tunnel.conf");

  // A directory or a symbolic link is not read.
  fs::create_directory(dir_ / "tunnel.conf");
  EXPECT_EQ(take_tunnel_conf(*folder_), std::nullopt);
  fs::remove(dir_ / "tunnel.conf");
  put("secret", "[Interface]");
  fs::create_symlink(dir_ / "secret", dir_ / "tunnel.conf");
  EXPECT_EQ(take_tunnel_conf(*folder_), std::nullopt);
  EXPECT_EQ(get("secret"), "[Interface]");
}

TEST_F(IpcDir, ClearRemovesOnlyTheHelpersFiles) {
  for (auto name : {kStatusJson, kHelperAlive, kStop, kQuit, kTunnelConf, kErrorTxt, kGuiAlive, kHelperLog})
    put(name, "x");
  // What a crash left at the temporary names of the files written whole.
  for (auto name : {"status.json.tmp", "helper.alive.tmp", "error.txt.tmp"}) put(name, "x");
  put("other", "x");
  put("other.tmp", "x");
  (void)clear_ipc_files(*folder_);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"gui.alive", "helper.log", "other", "other.tmp"}));
}

TEST_F(IpcDir, ExportOnlyWhenExactlyOne) {
  ::setenv("TMPDIR", dir_.c_str(), 1);
  for (const char* v : {"true", "01", "1 ", ""}) {
    ::setenv("TARNLINK_EXPORT_CONF", v, 1);
    export_config("text");
    EXPECT_FALSE(fs::exists(dir_ / "tarnlink" / "exported.conf")) << v;
  }
  ::setenv("TARNLINK_EXPORT_CONF", "1", 1);
  export_config("[Interface]\nx");
  EXPECT_EQ(get("tarnlink/exported.conf"), "[Interface]\nx");

  // Neither a link in the folder's place nor one in the file's place is
  // written through.
  fs::create_directory(dir_ / "victim");
  put("victim/exported.conf", "victim");
  fs::rename(dir_ / "tarnlink", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "victim", dir_ / "tarnlink");
  export_config("through the folder");
  fs::remove(dir_ / "tarnlink");
  fs::rename(dir_ / "moved", dir_ / "tarnlink");
  fs::remove(dir_ / "tarnlink" / "exported.conf");
  fs::create_symlink(dir_ / "victim" / "exported.conf", dir_ / "tarnlink" / "exported.conf");
  export_config("through the file");
  EXPECT_EQ(get("victim/exported.conf"), "victim");
  ::unsetenv("TARNLINK_EXPORT_CONF");
  ::unsetenv("TMPDIR");
}

// exported.conf holds the private key: only its owner may read it, and it
// never goes into a file or folder of another user's (one made in a shared
// temporary folder before us), nor to a reader holding the old file open.
TEST_F(IpcDir, TheExportIsItsOwnersAlone) {
  ::setenv("TMPDIR", dir_.c_str(), 1);
  ::setenv("TARNLINK_EXPORT_CONF", "1", 1);
  const fs::path exported = dir_ / "tarnlink" / "exported.conf";
  auto owner_and_mode = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(exported.c_str(), &st), 0);
    return std::pair<uid_t, unsigned>(st.st_uid, st.st_mode & 0777);
  };
  export_config("PrivateKey = first");
  EXPECT_EQ(owner_and_mode(), std::pair(::geteuid(), 0600u));

  if (::geteuid() == 0) {
    // Another user (nobody) made the file, readable by all, and holds it.
    fs::permissions(exported, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    ASSERT_EQ(::chown(exported.c_str(), 65534, 65534), 0);
    std::ifstream held(exported, std::ios::binary);
    export_config("PrivateKey = second");
    EXPECT_EQ(owner_and_mode(), std::pair(0u, 0600u));
    EXPECT_EQ(get("tarnlink/exported.conf"), "PrivateKey = second");
    std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "PrivateKey = first");

    // Another user's tarnlink folder gets nothing.
    fs::remove_all(dir_ / "tarnlink");
    fs::create_directory(dir_ / "tarnlink");
    ASSERT_EQ(::chown((dir_ / "tarnlink").c_str(), 65534, 65534), 0);
    export_config("PrivateKey = third");
    EXPECT_FALSE(fs::exists(exported));
  }

  // Under umask 000 the folder is still made for its owner alone, where
  // no one else can put a file of their own in the export's place; one that
  // everyone may write in (root's included) gets nothing.
  fs::remove_all(dir_ / "tarnlink");
  const mode_t umask_was = ::umask(0);
  export_config("PrivateKey = fourth");
  ::umask(umask_was);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "tarnlink").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(owner_and_mode(), std::pair(::geteuid(), 0600u));
  fs::remove(exported);
  fs::permissions(dir_ / "tarnlink", fs::perms::all);
  export_config("PrivateKey = fifth");
  EXPECT_FALSE(fs::exists(exported));
  ::unsetenv("TARNLINK_EXPORT_CONF");
  ::unsetenv("TMPDIR");
}

// In a shared helper folder (1777) the requests and texts of other users
// are not ours: only our own files and the folder owner's count. A folder
// that a user made for a root helper is that user's, and its files count.
TEST_F(IpcDir, OnlyOurFilesAndTheHelperFolderOwnersCount) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kUser = 65534;
  auto give = [](const fs::path& p, uid_t uid, fs::perms perms) {
    fs::permissions(p, perms);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  };
  fs::create_directories(dir_ / "shared");
  fs::create_directories(dir_ / "users");
  give(dir_ / "shared", 0, fs::perms::all | fs::perms::sticky_bit);
  give(dir_ / "users", kUser, fs::perms::owner_all);
  for (const char* sub : {"shared", "users"}) {
    const fs::path at = dir_ / sub;
    auto folder = platform::Folder::open(at);
    ASSERT_TRUE(folder) << sub << ": " << folder.error().chain();
    for (auto name : {kTunnelConf, kStop, kQuit, kGuiAlive}) {
      put(std::string(sub) + "/" + std::string(name), name == kGuiAlive ? std::to_string(std::time(nullptr)) : "x");
      give(at / std::string(name), kUser, fs::perms::owner_read | fs::perms::owner_write);
    }
    const bool counts = std::string_view(sub) == "users";
    EXPECT_EQ(quit_requested(*folder), counts) << sub;
    EXPECT_EQ(gui_alive_present(*folder), counts) << sub;
    EXPECT_EQ(gui_heartbeat_stale(*folder), !counts) << sub;
    EXPECT_EQ(take_stop_request(*folder), counts) << sub;
    EXPECT_EQ(take_tunnel_conf(*folder), counts ? std::optional<std::string>("x") : std::nullopt) << sub;
    // What is not taken stays where it is.
    EXPECT_EQ(fs::exists(at / "stop"), !counts) << sub;
    EXPECT_EQ(fs::exists(at / "tunnel.conf"), !counts) << sub;
  }
}

}  // namespace
}  // namespace tarnlink::ipc
