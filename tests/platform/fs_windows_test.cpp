// A helper folder named from outside in every spelling Windows has for it:
// each either opens that very folder or is refused with its name, never
// another folder.
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <optional>
#include <random>

#include "platform/system.hpp"
#include "support/remove_tree_windows.hpp"

namespace tarnlink::platform {
namespace {

// The folder is made on a share so that the share's spellings reach it
// too: wine serves \\server\share from its prefix's dosdevices\unc folder;
// elsewhere the drive's administrative share (C$) names it, which only an
// administrator reaches.
class HelperFolderSpellings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    const std::wstring name = path_from_utf8(fmt::format("tarnlink-spelling-{:08x}", rd())).native();
    if (auto prefix = get_env("WINEPREFIX"); prefix && !prefix->empty()) {
      // The prefix is a Unix path; Z: is the Unix root under wine.
      share_dir_ = fs::path(L"Z:" + path_from_utf8(*prefix).native() + L"\\dosdevices\\unc\\localhost") / name;
      unc_ = L"\\\\localhost\\" + name;
    } else {
      share_dir_ = temp_dir().value() / name;
      const std::wstring full = share_dir_.native();
      unc_ = L"\\\\localhost\\" + full.substr(0, 1) + L"$" + full.substr(2);
    }
    std::wstring flat = share_dir_.native();
    for (auto& c : flat) c = c == L'/' ? L'\\' : c;
    share_dir_ = fs::path(flat);
    real_ = share_dir_ / L"known" / L"gui";
    ASSERT_TRUE(platform::create_directories(real_));
    ASSERT_TRUE(platform::create_directories(share_dir_ / L"known" / L"other"));
    // Folders whose names the system's rules would strip off the end of a
    // path, made by their exact names.
    for (const wchar_t* name : kStripped) {
      const std::wstring exact = L"\\\\?\\" + (share_dir_ / L"known" / name).native();
      ASSERT_TRUE(::CreateDirectoryW(exact.c_str(), nullptr)) << ::GetLastError();
    }
    probe_ = fmt::format("probe-{:08x}.txt", rd());
  }
  void TearDown() override { tarnlink::testing::remove_tree(share_dir_.native()); }
  static constexpr const wchar_t* kStripped[] = {L"gui ", L" ", L"gui."};

  // Opens the folder by `spelled`; when it opens, a file written through it
  // must be found at the folder's real place (`real`, by default real_),
  // and never in `decoy`.
  std::string open_and_write(const std::wstring& spelled, const fs::path& real = {}, const fs::path& decoy = {}) {
    auto folder = Folder::open(fs::path(spelled));
    if (!folder) return "refused: " + folder.error().chain();
    if (!folder->write_file(probe_, "here")) return "opened, but no file could be written";
    auto found_in = [&](const fs::path& dir) {
      return platform::read_file(fs::path(L"\\\\?\\" + dir.native()) / path_from_utf8(probe_)).value_or("") == "here";
    };
    const bool here = found_in(real.empty() ? real_ : real);
    const bool in_decoy = !decoy.empty() && found_in(decoy);
    (void)folder->remove_file(probe_);
    return here ? "opened" : in_decoy ? "opened the decoy's folder" : "opened another folder";
  }

  fs::path share_dir_;  // the share's folder, by its drive path
  std::wstring unc_;    // the same folder as \\server\share
  fs::path real_;       // the helper folder, share_dir_\known\gui
  std::string probe_;   // the file a row writes, unique to the test
};

TEST_F(HelperFolderSpellings, EachOpensThatFolderOrIsRefusedByName) {
  const std::wstring real = real_.native();
  std::wstring forward = real;
  for (auto& c : forward) c = c == L'\\' ? L'/' : c;
  const std::wstring parent = share_dir_.native() + L"\\known";
  const std::wstring unc = unc_ + L"\\known\\gui";
  const std::wstring drive = real.substr(0, 2);
  std::wstring lower_drive = real;
  lower_drive[0] = static_cast<wchar_t>(std::towlower(lower_drive[0]));
  wchar_t shortened[MAX_PATH + 1];
  const DWORD short_length = ::GetShortPathNameW(real.c_str(), shortened, MAX_PATH + 1);
  const bool under_wine = get_env("WINEPREFIX").has_value();
  enum Expect { Opens, Refused, OpensOrFails, NeverOpens };
  // Wine gives each run a prefix of its own, whose C: may take a file in its
  // root; elsewhere only an administrator writes there.
  const Expect in_c_root = under_wine ? Opens : OpensOrFails;
  const struct {
    const char* what;
    std::wstring spelled;
    Expect expect;
    fs::path opens = {};     // the folder it must open, if not real_
    fs::path decoy = {};     // a folder it must not take
    std::wstring cwd = {};   // the current folder while it is opened
    std::string why = {};    // the end of a refusal's message
  } rows[] = {
      {"plain", real, Opens},
      {"drive in lower case", lower_drive, Opens},
      {"trailing separator", real + L"\\", Opens},
      {"forward slashes", forward, Opens},
      {"dot and dot-dot", parent + L"\\.\\other\\..\\gui", Opens},
      {"extended-length", L"\\\\?\\" + real, Opens},
      {"extended-length, trailing separator", L"\\\\?\\" + real + L"\\", Opens},
      {"drive device", L"\\\\.\\" + real, Opens},
      {"forward-slash device", L"//?/" + forward, Opens},
      {"share", unc, under_wine ? Opens : OpensOrFails},
      {"share, trailing separator", unc + L"\\", under_wine ? Opens : OpensOrFails},
      {"share, dot-dot", unc_ + L"\\known\\..\\known\\gui", under_wine ? Opens : OpensOrFails},
      {"extended-length share", L"\\\\?\\UNC\\" + unc.substr(2), under_wine ? Opens : OpensOrFails},
      {"extended-length share, unc in lower case", L"\\\\?\\unc\\" + unc.substr(2), under_wine ? Opens : OpensOrFails},
      {"device share", L"\\\\.\\UNC\\" + unc.substr(2), under_wine ? Opens : OpensOrFails},
      // The drive's current folder, and its root.
      {"drive alone", drive, Opens, {}, {}, real},
      {"drive alone, its current folder the root", L"C:", in_c_root, L"C:\\", {}, L"C:\\"},
      {"the drive's root by dot-dot", L"C:\\..", in_c_root, L"C:\\"},
      // A folder's last name keeps its trailing blanks and dots as it does
      // when the system opens a file in the folder (it loses one dot of
      // two); the folder that the system's rules for a path's last name
      // give instead holds a decoy.
      {"last name ends in a blank", parent + L"\\gui ", Opens, parent + L"\\gui ", real},
      {"last name a blank", parent + L"\\ ", Opens, parent + L"\\ ", parent},
      {"last name ends in two dots", parent + L"\\gui..", Opens, parent + L"\\gui.", real},
      {"share, last name ends in a blank", unc_ + L"\\known\\gui ", under_wine ? Opens : OpensOrFails,
       parent + L"\\gui ", real},
      {"dot-dot and a blank", real + L"\\.. ", NeverOpens, {}, real},
      {"only a blank below the root", L"C:\\ ", NeverOpens, {}, under_wine ? L"C:\\" : fs::path()},
      {"three dots", real + L"\\...", Refused, {}, real, {}, "\".\" or \"..\" left as a folder name by the system's rules"},
      // Taken literally by the system: "." and ".." are names there, and
      // "/" is no separator.
      {"extended-length with dot", L"\\\\?\\" + parent + L"\\.\\gui", Refused},
      {"extended-length with dot-dot", L"\\\\?\\" + parent + L"\\other\\..\\gui", Refused},
      {"extended-length with forward slashes", L"\\\\?\\" + forward, Refused},
      {"stream name", real + L":stream", Refused},
      {"NT prefix", L"\\??\\" + real, Refused, {}, {}, {}, "the NT prefix \"\\??\\\" is refused"},
      // A device's name is a folder's name inside a path.
      {"reserved name", real + L"\\NUL", NeverOpens},
      // Devices that are no folder of a drive or share.
      {"device path climbing out of its drive", L"\\\\.\\" + real.substr(0, 2) + L"\\..\\..\\x\\gui", Refused},
      {"volume device", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\gui", Refused},
  };
  wchar_t cwd[MAX_PATH + 1];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH + 1, cwd), 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string spelled = path_to_utf8(fs::path(row.spelled));
    const fs::path decoy = row.decoy.empty() ? fs::path() : fs::path(L"\\\\?\\" + row.decoy.native()) / L"cfg.conf";
    if (!decoy.empty()) ASSERT_TRUE(platform::write_file(decoy, "decoy"));
    if (!row.cwd.empty()) ASSERT_TRUE(::SetCurrentDirectoryW(row.cwd.c_str()));
    const std::string got = open_and_write(row.spelled, row.opens, row.decoy);
    ::SetCurrentDirectoryW(cwd);
    if (!decoy.empty()) (void)::DeleteFileW(decoy.c_str());
    switch (row.expect) {
      case Opens:
        EXPECT_EQ(got, "opened") << spelled;
        break;
      case OpensOrFails:
        EXPECT_FALSE(got.starts_with("opened ")) << spelled << ": " << got;
        break;
      case NeverOpens:
        EXPECT_TRUE(got.starts_with("refused: ")) << spelled << ": " << got;
        break;
      case Refused:
        EXPECT_TRUE(got.starts_with("refused: cannot open the folder " + spelled + " as it is named: ")) << got;
        EXPECT_TRUE(got.ends_with(row.why)) << got;
        break;
    }
  }
  // The 8.3 short name, where the file system gives one.
  if (short_length > 0 && short_length <= MAX_PATH && std::wstring(shortened) != real) {
    EXPECT_EQ(open_and_write(shortened), "opened") << path_to_utf8(fs::path(std::wstring(shortened)));
  }
}

// The folder of a configuration file's path is what remains when its last
// name is taken off, the root kept whole by the walk's rules: a path in a
// root has none, and the folder's last name keeps its blanks and dots.
TEST(FolderOf, TheConfigurationsFolderByTheWalksRootRules) {
  const struct {
    std::wstring file;
    std::optional<std::wstring> folder;
  } cases[] = {
      {L"C:\\x\\gui \\cfg.conf", L"C:\\x\\gui "},
      {L"C:\\x\\gui..\\cfg.conf", L"C:\\x\\gui.."},
      {L"\\\\server\\share\\gui \\cfg.conf", L"\\\\server\\share\\gui "},
      {L"C:/x/cfg.conf", L"C:/x"},
      {L"C:\\x\\gui\\", L"C:\\x"},
      {L"x\\cfg.conf", L"x"},
      {L"cfg.conf", L""},
      {L"\\cfg.conf", L"\\"},
      {L"C:cfg.conf", L"C:"},
      {L"C:\\cfg.conf", L"C:\\"},
      {L"\\\\?\\C:\\cfg.conf", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\cfg.conf", L"\\\\server\\share\\"},
      {L"\\\\?\\UNC\\server\\share\\cfg.conf", L"\\\\?\\UNC\\server\\share\\"},
      // What no root the walk takes leads to; opening it is refused by name.
      {L"\\\\?\\cfg.conf", L"\\\\?"},
      {L"\\??\\C:\\x\\cfg.conf", L"\\??\\C:\\x"},
      // Roots.
      {L"", std::nullopt},
      {L"\\", std::nullopt},
      {L"C:", std::nullopt},
      {L"C:\\", std::nullopt},
      {L"\\\\?\\C:\\", std::nullopt},
      {L"\\\\?\\C:", std::nullopt},
      {L"\\\\.\\C:\\", std::nullopt},
      {L"\\\\server\\share\\", std::nullopt},
      {L"\\\\server\\share", std::nullopt},
      {L"//server/share/", std::nullopt},
      {L"\\\\?\\UNC\\server\\share\\", std::nullopt},
      {L"\\\\server", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = folder_of(fs::path(c.file));
    const std::string file = path_to_utf8(fs::path(c.file));
    EXPECT_EQ(got.has_value(), c.folder.has_value()) << file << " -> " << (got ? path_to_utf8(*got) : "none");
    if (got && c.folder) EXPECT_EQ(got->native(), *c.folder) << file;
  }
}

// A known folder on a share (a roaming folder redirected there) is found
// however the path to a folder in it is spelled.
TEST_F(HelperFolderSpellings, AKnownFolderOnAShareIsMatched) {
  if (!get_env("WINEPREFIX")) GTEST_SKIP() << "no share this test can make";
  const std::wstring known = unc_ + L"\\known";
  struct Saved {
    const wchar_t* name;
    std::optional<std::wstring> value;
  } saved[] = {{L"TMP", std::nullopt}, {L"TEMP", std::nullopt}};
  for (auto& s : saved) {
    wchar_t buf[32768];
    const DWORD n = ::GetEnvironmentVariableW(s.name, buf, 32768);
    if (n > 0 && n < 32768) s.value = std::wstring(buf, n);
    ::SetEnvironmentVariableW(s.name, known.c_str());
  }
  EXPECT_EQ(temp_dir().value(), fs::path(known));
  for (const std::wstring& spelled :
       {known + L"\\gui", L"\\\\?\\UNC\\" + known.substr(2) + L"\\gui", real_.native(), L"\\\\?\\" + real_.native()}) {
    EXPECT_EQ(open_and_write(spelled), "opened") << path_to_utf8(fs::path(spelled));
  }
  for (const auto& s : saved) ::SetEnvironmentVariableW(s.name, s.value ? s.value->c_str() : nullptr);
}

}  // namespace
}  // namespace tarnlink::platform
