// An open Folder on Linux: links and swaps in a folder that someone else
// controls redirect none of its reads, writes and deletes.
#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>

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
    root_ = temp_dir() / fmt::format("tarnlink-folder-{:08x}{:08x}", rd(), rd());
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
  for (const char* path : {"link", "link/", "link//"}) {
    auto folder = Folder::open(root_ / path);
    ASSERT_FALSE(folder) << path;
    EXPECT_EQ(folder.error().message(), "is a symbolic link") << path;
  }
  // A link higher up is only a way to the folder: what is opened is the
  // folder itself.
  auto through = Folder::open(root_ / "link" / ".." / "helper");
  EXPECT_TRUE(through);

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
  EXPECT_EQ(folder->write_file("error.txt", "x").error().message(), "is a symbolic link");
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
  EXPECT_EQ(folder->write_file("helper.alive", "1").error().message(), "has more than one name (a hard link)");
  EXPECT_FALSE(folder->read_file("helper.alive"));
  EXPECT_FALSE(folder->create_truncate("helper.alive"));
  EXPECT_EQ(Child::slurp(root_ / "other"), "keep");

  // A FIFO or a folder in a file's place: refused at once, never waited on.
  ASSERT_EQ(::mkfifo((helper / "gui.alive").c_str(), 0600), 0);
  EXPECT_EQ(folder->read_file("gui.alive").error().message(), "is not a regular file");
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

}  // namespace
}  // namespace tarnlink::platform
