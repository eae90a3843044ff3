// An open Folder on Linux: links and swaps in a folder that someone else
// controls redirect none of its reads, writes and deletes.
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "platform/known_folders.hpp"
#include "platform/system.hpp"
#include "support/subprocess.hpp"

namespace tarnlink::platform {
namespace {

using tarnlink::testing::Child;
using tarnlink::testing::listing;
using tarnlink::testing::write_text;

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = temp_dir().value() / fmt::format("tarnlink-folder-{:08x}{:08x}", rd(), rd());
    fs::create_directories(root_ / "helper");
    fs::create_directories(root_ / "victim");
    write_text(root_ / "victim" / "status.json", "victim");
    write_text(root_ / "victim" / "stop", "victim");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void expect_victim_untouched() {
    EXPECT_EQ(listing(root_ / "victim"), (std::vector<std::string>{"status.json", "stop"}));
    EXPECT_EQ(Child::slurp(root_ / "victim" / "status.json"), "victim");
  }
  fs::path root_;
};

TEST_F(FolderTest, AFolderThatIsALinkIsRefused) {
  fs::create_directory_symlink(root_ / "victim", root_ / "link");
  for (const char* path : {"link", "link/", "link//", "link/."}) {
    auto folder = Folder::open(root_ / path);
    ASSERT_FALSE(folder) << path;
    EXPECT_EQ(folder.error().message(), "the folder " + (root_ / "link").string() + " is a symbolic link") << path;
  }
  // ".." is taken lexically: it leaves the link without going through it.
  auto beside = Folder::open(root_ / "link" / ".." / "helper");
  EXPECT_TRUE(beside);

  write_text(root_ / "file", "x");
  EXPECT_FALSE(Folder::open(root_ / "file"));
  EXPECT_FALSE(Folder::open(root_ / "missing"));
  expect_victim_untouched();
}

TEST_F(FolderTest, AFolderSwappedForALinkKeepsEveryWriteAndDelete) {
  auto folder = Folder::open(root_ / "helper");
  ASSERT_TRUE(folder) << folder.error().chain();
  write_text(root_ / "helper" / "stop", "");
  write_text(root_ / "helper" / "tunnel.conf", "mine");

  // Renamed away and replaced by a link to another folder.
  fs::rename(root_ / "helper", root_ / "moved");
  fs::create_directory_symlink(root_ / "victim", root_ / "helper");

  ASSERT_TRUE(folder->replace_file("status.json", "{}"));
  ASSERT_TRUE(folder->write_file("error.txt", "e"));
  ASSERT_TRUE(folder->create_truncate("helper.log"));
  EXPECT_TRUE(folder->file_exists("stop"));
  ASSERT_TRUE(folder->remove_file("stop"));
  EXPECT_EQ(folder->read_file("tunnel.conf").value_or("?"), "mine");
  EXPECT_FALSE(folder->remove_file("status.json.tmp"));  // no temporary copy left

  expect_victim_untouched();
  EXPECT_EQ(listing(root_ / "moved"), (std::vector<std::string>{"error.txt", "helper.log", "status.json", "tunnel.conf"}));
  EXPECT_EQ(Child::slurp(root_ / "moved" / "status.json"), "{}");
}

TEST_F(FolderTest, EntriesThatAreNotPlainFilesAreNeitherReadNorWritten) {
  const fs::path helper = root_ / "helper";
  auto folder = Folder::open(helper);
  ASSERT_TRUE(folder);

  // Links in the folder: refused for reading and writing; a delete takes
  // the link itself; replacing puts a file in the link's place.
  fs::create_symlink(root_ / "victim" / "status.json", helper / "error.txt");
  fs::create_symlink(root_ / "victim" / "status.json", helper / "tunnel.conf");
  fs::create_symlink(root_ / "victim" / "status.json", helper / "status.json");
  auto through = folder->write_file("error.txt", "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "is a symbolic link");
  EXPECT_FALSE(folder->create_truncate("error.txt"));
  EXPECT_FALSE(folder->read_file("tunnel.conf"));
  ASSERT_TRUE(folder->remove_file("tunnel.conf"));
  ASSERT_TRUE(folder->replace_file("status.json", "new"));
  EXPECT_FALSE(fs::is_symlink(helper / "status.json"));

  // A leftover temporary file that is a link is removed, not written through.
  fs::create_symlink(root_ / "victim" / "status.json", helper / "status.json.tmp");
  ASSERT_TRUE(folder->replace_file("status.json", "newer"));
  EXPECT_EQ(Child::slurp(helper / "status.json"), "newer");
  expect_victim_untouched();

  // A second name of a file elsewhere (a hard link) is neither read nor
  // truncated.
  write_text(root_ / "other", "keep");
  fs::create_hard_link(root_ / "other", helper / "helper.alive");
  auto second_name = folder->write_file("helper.alive", "1");
  ASSERT_FALSE(second_name);
  EXPECT_EQ(second_name.error().message(), "has more than one name (a hard link)");
  EXPECT_FALSE(folder->read_file("helper.alive"));
  EXPECT_FALSE(folder->create_truncate("helper.alive"));
  EXPECT_EQ(Child::slurp(root_ / "other"), "keep");

  // A FIFO or a folder in a file's place: refused at once, never waited on.
  ASSERT_EQ(::mkfifo((helper / "gui.alive").c_str(), 0600), 0);
  auto fifo = folder->read_file("gui.alive");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "is not a regular file");
  EXPECT_FALSE(folder->write_file("gui.alive", "x"));
  fs::create_directory(helper / "quit");
  EXPECT_FALSE(folder->read_file("quit"));
  EXPECT_TRUE(folder->file_exists("quit"));

  // Only single names.
  for (const char* name : {"", ".", "..", "../victim/status.json", "a/b"}) {
    EXPECT_FALSE(folder->write_file(name, "x")) << name;
    EXPECT_FALSE(folder->replace_file(name, "x")) << name;
    EXPECT_FALSE(folder->remove_file(name)) << name;
    EXPECT_FALSE(folder->file_exists(name)) << name;
  }
  expect_victim_untouched();
}

// Another user's folders and files, as a shared temporary folder (mode
// 1777) lets anyone make them. Another user is an owner that is neither the
// effective user nor root; the test gives its folders and files to nobody
// (65534), which needs root.
TEST_F(FolderTest, AnotherUsersFoldersAreRefusedAndItsFilesNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kOther = 65534;
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared / "tarnlink");
  fs::create_directories(shared / "mine" / "theirs" / "config");
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(::chown((shared / "tarnlink").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((shared / "mine" / "theirs").c_str(), kOther, kOther), 0);
  auto owned = [](const fs::path& p) { return "the folder " + p.string() + " is owned by another user"; };
  auto error_of = [](const auto& r) { return r ? std::string("<opened>") : r.error().message(); };

  // Below a known folder, whether made, opened or only found: refused with
  // the folder's name, and nothing made in it.
  const struct {
    const char* below;
    fs::path theirs;
  } cases[] = {
      {"tarnlink", shared / "tarnlink"},
      {"tarnlink/config", shared / "tarnlink"},
      {"mine/theirs/config", shared / "mine" / "theirs"},
  };
  for (const auto& c : cases) {
    for (auto if_missing : {Folder::IfMissing::Fail, Folder::IfMissing::Create})
      EXPECT_EQ(error_of(Folder::open_below(shared, c.below, if_missing)), owned(c.theirs)) << c.below;
    EXPECT_EQ(error_of(Folder::find_below(shared, c.below)), owned(c.theirs)) << c.below;
  }
  EXPECT_EQ(listing(shared / "tarnlink"), std::vector<std::string>{});
  EXPECT_TRUE(Folder::open_below(shared, "mine", Folder::IfMissing::Fail));

  // Another user's file in a folder of ours is neither read nor written
  // into; a whole-file replace puts a file of our own in its place, and a
  // reader that held theirs open sees none of the new bytes.
  const fs::path helper = root_ / "helper";
  auto folder = Folder::open(helper);
  ASSERT_TRUE(folder) << folder.error().chain();
  for (const char* name : {"error.txt", "helper.log", "exported.conf"}) {
    write_text(helper / name, "theirs");
    ASSERT_EQ(::chown((helper / name).c_str(), kOther, kOther), 0);
  }
  EXPECT_EQ(error_of(folder->write_file("error.txt", "mine")), "is owned by another user");
  EXPECT_EQ(error_of(folder->write_file("error.txt", "mine", Readers::OwnerOnly)), "is owned by another user");
  EXPECT_EQ(error_of(folder->create_truncate("helper.log")), "is owned by another user");
  EXPECT_EQ(error_of(folder->read_file("error.txt")), "is owned by another user");
  EXPECT_FALSE(folder->file_exists("error.txt"));
  EXPECT_EQ(Child::slurp(helper / "helper.log"), "theirs");

  const int held = ::open((helper / "exported.conf").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(folder->replace_file("exported.conf", "mine", Readers::OwnerOnly));
  struct stat st;
  ASSERT_EQ(::stat((helper / "exported.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Child::slurp(helper / "exported.conf"), "mine");
  char buf[16] = {};
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf), "theirs");
  ::close(held);
}

// A helper folder named from outside is the folder of whoever made it: a
// helper that runs as root serves a GUI run by an ordinary user in that
// user's own folder and reads that user's files. Where others may write (a
// shared 1777 folder) only our own files and the folder owner's count.
TEST_F(FolderTest, AHelperFolderIsItsMakersAndOnlyItsFilesAndOursAreRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kStranger = 65533;
  auto give = [](const fs::path& p, uid_t uid, fs::perms perms) {
    fs::permissions(p, perms);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
  };
  auto put = [&](const fs::path& p, uid_t uid) {
    write_text(p, "by " + std::to_string(uid));
    give(p, uid, fs::perms::owner_read | fs::perms::owner_write);
  };
  auto error_of = [](const auto& r) { return r ? std::string("<opened>") : r.error().message(); };
  auto read_of = [](const Result<std::string>& r) { return r ? *r : r.error().message(); };
  const auto alone = fs::perms::owner_all;
  const auto shared = fs::perms::all | fs::perms::sticky_bit;

  // The user's home (theirs, 0755) and, below it, the GUI's folder (0700).
  const fs::path home = root_ / "home";
  fs::create_directories(home / "gui");
  give(home, kUser, alone | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec);
  give(home / "gui", kUser, alone);
  // A shared folder (root's, 1777) with the GUI's folder in it too.
  const fs::path tmp = root_ / "tmp";
  fs::create_directories(tmp / "gui");
  give(tmp, 0, shared);
  give(tmp / "gui", kUser, alone);

  for (const fs::path& dir : {home / "gui", tmp / "gui", tmp}) {
    auto folder = Folder::open(dir);
    ASSERT_TRUE(folder) << dir << ": " << folder.error().chain();
    const bool users = dir != tmp;  // the user's folder, or root's shared one
    put(dir / "tunnel.conf", kUser);
    put(dir / "quit", kUser);
    put(dir / "gui.alive", kStranger);
    put(dir / "stop", 0);
    EXPECT_EQ(read_of(folder->read_file("tunnel.conf")), users ? "by 65534" : "is owned by another user") << dir;
    EXPECT_EQ(folder->file_exists("quit"), users) << dir;
    EXPECT_EQ(read_of(folder->read_file("gui.alive")), "is owned by another user") << dir;
    EXPECT_FALSE(folder->file_exists("gui.alive")) << dir;
    EXPECT_EQ(read_of(folder->read_file("stop")), "by 0") << dir;
    EXPECT_TRUE(folder->file_exists("stop")) << dir;
    // What the helper writes is its own.
    ASSERT_TRUE(folder->replace_file("status.json", "{}")) << dir;
    EXPECT_EQ(folder->read_file("status.json").value_or("?"), "{}") << dir;
  }

  // Not the user's alone: another user's folder that others may write in,
  // even with the sticky bit, is refused; so is one on the way to it.
  const struct {
    const char* what;
    fs::path gui;
    fs::path refused;
    fs::perms perms;
    std::string why;
  } cases[] = {
      {"1777", home / "gui", home / "gui", shared, "is owned by another user"},
      {"0770", home / "gui", home / "gui", alone | fs::perms::group_all, "is writable by other users"},
      {"1770", home / "gui", home / "gui", alone | fs::perms::group_all | fs::perms::sticky_bit,
       "is owned by another user"},
      {"a parent 0777", home / "gui", home, fs::perms::all, "is writable by other users"},
  };
  for (const auto& c : cases) {
    give(c.refused, kUser, c.perms);
    EXPECT_EQ(error_of(Folder::open(c.gui)), "the folder " + c.refused.string() + " " + c.why) << c.what;
    give(c.refused, kUser, alone);
  }
  // Below a known folder the program's own folders are never the user's.
  EXPECT_EQ(error_of(Folder::open_below(root_, "home/gui", Folder::IfMissing::Fail)),
            "the folder " + home.string() + " is owned by another user");
}

// Folders are made for their owner alone, whatever the umask; below a known
// folder one that others may write in is refused unless it has the sticky
// bit, whoever owns it (root's included).
TEST_F(FolderTest, FoldersAreMadeOwnerOnlyAndOnesOthersMayWriteAreRefused) {
  const mode_t umask_was = ::umask(0);
  auto made = Folder::open_below(root_, "made/tarnlink/config", Folder::IfMissing::Create);
  ::umask(umask_was);
  ASSERT_TRUE(made) << made.error().chain();
  for (const char* dir : {"made", "made/tarnlink", "made/tarnlink/config"}) {
    struct stat st;
    ASSERT_EQ(::stat((root_ / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  auto error_of = [](const auto& r) { return r ? std::string("<opened>") : r.error().message(); };
  const struct {
    fs::perms perms;
    bool refused;
  } modes[] = {
      {fs::perms::all, true},
      {fs::perms::owner_all | fs::perms::group_all, true},
      {fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, true},
      {fs::perms::all | fs::perms::sticky_bit, false},
      {fs::perms::owner_all | fs::perms::group_all | fs::perms::sticky_bit, false},
      {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
  };
  fs::create_directories(root_ / "shared" / "tarnlink" / "config");
  for (const char* at : {"shared/tarnlink", "shared/tarnlink/config"}) {
    for (const auto& m : modes) {
      fs::permissions(root_ / at, m.perms);
      const std::string want =
          m.refused ? "the folder " + (root_ / at).string() + " is writable by other users" : "<opened>";
      const std::string what = fmt::format("{} {:o}", at, static_cast<unsigned>(m.perms));
      for (auto if_missing : {Folder::IfMissing::Fail, Folder::IfMissing::Create})
        EXPECT_EQ(error_of(Folder::open_below(root_, "shared/tarnlink/config", if_missing)), want) << what;
      EXPECT_EQ(error_of(Folder::find_below(root_, "shared/tarnlink/config")), want) << what;
      EXPECT_EQ(error_of(Folder::open(root_ / "shared" / "tarnlink" / "config")), want) << what;
    }
    fs::permissions(root_ / at, fs::perms::owner_all);
  }
  EXPECT_EQ(listing(root_ / "shared" / "tarnlink" / "config"), std::vector<std::string>{});
}

// The temporary file of an owner-only replace is owner-only from the moment
// it is made, not narrowed after the secret is in it. The file size limit
// stops the write half-way; the signal that reports it runs while the file
// is open, and there the handler looks at its mode.
mode_t g_mode_while_written = 0;
char g_temporary_path[4096];

TEST_F(FolderTest, AnOwnerOnlyReplaceIsOwnerOnlyWhileItIsWritten) {
  auto folder = Folder::open(root_ / "helper");
  ASSERT_TRUE(folder) << folder.error().chain();
  const fs::path tmp = root_ / "helper" / Folder::temporary_name("exported.conf");
  ASSERT_LT(tmp.native().size(), sizeof g_temporary_path);
  std::snprintf(g_temporary_path, sizeof g_temporary_path, "%s", tmp.c_str());

  struct sigaction on_limit{}, was{};
  on_limit.sa_handler = [](int) {
    struct stat st;
    g_mode_while_written = ::stat(g_temporary_path, &st) == 0 ? st.st_mode & 07777 : 01;
  };
  ASSERT_EQ(::sigaction(SIGXFSZ, &on_limit, &was), 0);
  struct rlimit limit{}, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  limit.rlim_cur = 4096;
  const mode_t umask_was = ::umask(0);
  for (auto readers : {Readers::OwnerOnly, Readers::Anyone}) {
    g_mode_while_written = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto r = folder->replace_file("exported.conf", std::string(3 * 4096, 'k'), readers);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(r);
    EXPECT_EQ(g_mode_while_written, readers == Readers::OwnerOnly ? 0600u : 0644u);
  }
  ::umask(umask_was);
  ::sigaction(SIGXFSZ, &was, nullptr);
  EXPECT_EQ(listing(root_ / "helper"), std::vector<std::string>{});
}

// The known folders moved into a tree of the test's own, restored after:
//   real/tmp      the temporary folder, named through above -> real
//   config        the roaming folder, itself a link -> real/config
//   real/data     the local folder
class KnownFolderTest : public FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    for (const char* name : {"TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    for (const char* dir : {"real/tmp", "real/config", "real/data"}) fs::create_directories(root_ / dir);
    fs::create_directory_symlink(root_ / "real", root_ / "above");
    fs::create_directory_symlink(root_ / "real" / "config", root_ / "config");
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "real" / "data").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    FolderTest::TearDown();
  }
  fs::path tmp() const { return root_ / "above" / "tmp"; }
  std::string refused(const fs::path& folder) const { return "the folder " + folder.string() + " is a symbolic link"; }
  static std::string error_of(const Result<Folder>& r) { return r ? "<opened>" : r.error().message(); }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(KnownFolderTest, LinksAtAndAboveAKnownFolderAreFollowedAndBelowItRefused) {
  // At and above: the known folders' own paths.
  auto made = Folder::open_below(temp_dir().value(), "tarnlink", Folder::IfMissing::Create);
  ASSERT_TRUE(made) << made.error().chain();
  ASSERT_TRUE(made->write_file("selftest.txt", "report"));
  EXPECT_EQ(Child::slurp(root_ / "real" / "tmp" / "tarnlink" / "selftest.txt"), "report");
  auto config = Folder::open_below(root_ / "config", "tarnlink/tarnlink/config", Folder::IfMissing::Create);
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_TRUE(fs::is_directory(root_ / "real" / "config" / "tarnlink" / "tarnlink" / "config"));

  // Below: a link at the folder itself or at any parent, whether it is
  // being made or only found, refused with the folder's name.
  fs::create_directories(root_ / "real" / "data" / "tarnlink");
  fs::create_directory_symlink(root_ / "victim", root_ / "real" / "data" / "tarnlink" / "config");
  fs::create_directory_symlink(root_ / "victim", root_ / "real" / "data" / "parent");
  const fs::path data = root_ / "real" / "data";
  const struct {
    const char* below;
    fs::path link;
  } cases[] = {
      {"tarnlink/config", data / "tarnlink" / "config"},
      {"tarnlink/config/deeper", data / "tarnlink" / "config"},
      {"parent/tarnlink/config", data / "parent"},
  };
  for (const auto& c : cases) {
    for (auto if_missing : {Folder::IfMissing::Fail, Folder::IfMissing::Create}) {
      auto r = Folder::open_below(data, c.below, if_missing);
      ASSERT_FALSE(r) << c.below;
      EXPECT_EQ(r.error().message(), refused(c.link)) << c.below;
    }
    auto found = Folder::find_below(data, c.below);
    ASSERT_FALSE(found) << c.below;
    EXPECT_EQ(found.error().message(), refused(c.link)) << c.below;
  }
  expect_victim_untouched();
}

TEST_F(KnownFolderTest, APathFromOutsideIsWalkedFromTheDeepestKnownFolderOnIt) {
  fs::create_directories(root_ / "real" / "tmp" / "gui" / "helper");
  fs::create_directories(root_ / "real" / "data" / "gui" / "helper");
  // However the path spells a known folder: the temporary folder (named
  // through the link above it) by that link or by its real name; the local
  // folder (named by its real path) through the link above it.
  for (const fs::path& spelled : {tmp(), root_ / "real" / "tmp", root_ / "above" / "data"}) {
    auto folder = Folder::open(spelled / "gui" / "helper");
    ASSERT_TRUE(folder) << spelled << ": " << folder.error().chain();
    EXPECT_EQ(folder->path(), spelled / "gui" / "helper");
  }

  // Below the known folder no link is followed: not the folder, not a
  // parent.
  fs::create_directory_symlink(root_ / "victim", tmp() / "gui" / "link");
  fs::create_directory_symlink(root_ / "real" / "tmp" / "gui", tmp() / "parent");
  EXPECT_EQ(error_of(Folder::open(tmp() / "gui" / "link")), refused(tmp() / "gui" / "link"));
  EXPECT_EQ(error_of(Folder::open(tmp() / "parent" / "helper")), refused(tmp() / "parent"));

  // A known folder that is a link below another one is its own start.
  fs::create_directories(root_ / "real" / "local");
  fs::create_directory_symlink(root_ / "real" / "local", tmp() / "local");
  ::setenv("XDG_DATA_HOME", (tmp() / "local").c_str(), 1);
  fs::create_directory(root_ / "real" / "local" / "helper");
  EXPECT_TRUE(Folder::open(tmp() / "local" / "helper"));
  expect_victim_untouched();
}

// A link below a known folder that leads into another known folder, or
// above one, is still a link below a known folder.
TEST_F(KnownFolderTest, ALinkBelowAKnownFolderIntoAnotherIsRefused) {
  fs::create_directories(root_ / "real" / "data" / "helper");
  fs::create_directories(root_ / "real" / "config" / "helper");
  fs::create_directories(tmp() / "gui");
  fs::create_directory_symlink(root_ / "real" / "data", tmp() / "into");
  fs::create_directory_symlink(root_ / "real" / "data", tmp() / "gui" / "into");
  fs::create_directory_symlink(root_ / "real", tmp() / "gui" / "up");
  // The roaming folder is named through a link of its own; another link to
  // the same folder is not that one.
  fs::create_directory_symlink(root_ / "real" / "config", tmp() / "gui" / "config");
  const struct {
    fs::path path;
    fs::path link;
  } cases[] = {
      {tmp() / "into", tmp() / "into"},
      {tmp() / "into" / "helper", tmp() / "into"},
      {tmp() / "gui" / "into", tmp() / "gui" / "into"},
      {tmp() / "gui" / "into" / "helper", tmp() / "gui" / "into"},
      {tmp() / "gui" / "up" / "data" / "helper", tmp() / "gui" / "up"},
      {tmp() / "gui" / "config" / "helper", tmp() / "gui" / "config"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Folder::open(c.path)), refused(c.link)) << c.path;
  // The known folders by their own paths.
  EXPECT_TRUE(Folder::open(root_ / "real" / "data" / "helper"));
  EXPECT_TRUE(Folder::open(root_ / "config" / "helper"));
}

// One known folder inside another, as Windows' default temporary folder
// lies in the local application-data folder: a link between the two is a
// link below the outer one, whether it leads to the inner folder or to a
// folder on its path.
TEST_F(KnownFolderTest, ALinkBetweenNestedKnownFoldersIsRefused) {
  const fs::path data = root_ / "real" / "data";
  fs::create_directories(data / "sub" / "Temp" / "helper");
  ::setenv("TMPDIR", (data / "sub" / "Temp").c_str(), 1);
  fs::create_directory_symlink(data / "sub" / "Temp", data / "short");
  fs::create_directory_symlink(data / "sub", data / "lnk");
  const struct {
    fs::path path;
    fs::path link;
  } cases[] = {
      {data / "short", data / "short"},
      {data / "short" / "helper", data / "short"},
      {data / "lnk" / "Temp" / "helper", data / "lnk"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(Folder::open(c.path)), refused(c.link)) << c.path;
  EXPECT_TRUE(Folder::open(data / "sub" / "Temp" / "helper"));
}

TEST_F(KnownFolderTest, APathUnderNoKnownFolderIsWalkedFromItsRoot) {
  if (fs::canonical(root_) != root_) GTEST_SKIP() << "the test folder's own path holds a link";
  fs::create_directories(root_ / "outside" / "helper");
  auto folder = Folder::open(root_ / "outside" / "helper");
  ASSERT_TRUE(folder) << folder.error().chain();
  ASSERT_TRUE(folder->write_file("error.txt", "e"));
  EXPECT_EQ(Child::slurp(root_ / "outside" / "helper" / "error.txt"), "e");
  // So a link anywhere on it is refused, above the folder too.
  fs::create_directory_symlink(root_ / "outside", root_ / "elsewhere");
  EXPECT_EQ(error_of(Folder::open(root_ / "elsewhere" / "helper")), refused(root_ / "elsewhere"));
  fs::create_directory(root_ / "real" / "plain");
  EXPECT_EQ(error_of(Folder::open(root_ / "above" / "plain")), refused(root_ / "above"));
}

}  // namespace
}  // namespace tarnlink::platform
