// A helper folder named from outside in every spelling Windows has for it:
// each either opens that very folder or is refused with its name, never
// another folder.
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <random>

#include "platform/system.hpp"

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
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(share_dir_, ec);
  }

  // Opens the folder by `spelled`; when it opens, a file written through it
  // must be found at the folder's real place.
  std::string open_and_write(const std::wstring& spelled) {
    auto folder = Folder::open(fs::path(spelled));
    if (!folder) return "refused: " + folder.error().chain();
    const std::string probe = "probe.txt";
    if (!folder->write_file(probe, "here")) return "opened, but no file could be written";
    const bool here = platform::read_file(real_ / probe).value_or("") == "here";
    (void)folder->remove_file(probe);
    return here ? "opened" : "opened another folder";
  }

  fs::path share_dir_;  // the share's folder, by its drive path
  std::wstring unc_;    // the same folder as \\server\share
  fs::path real_;       // the helper folder, share_dir_\known\gui
};

TEST_F(HelperFolderSpellings, EachOpensThatFolderOrIsRefusedByName) {
  const std::wstring real = real_.native();
  std::wstring forward = real;
  for (auto& c : forward) c = c == L'\\' ? L'/' : c;
  const std::wstring parent = share_dir_.native() + L"\\known";
  const std::wstring unc = unc_ + L"\\known\\gui";
  wchar_t shortened[MAX_PATH + 1];
  const DWORD short_length = ::GetShortPathNameW(real.c_str(), shortened, MAX_PATH + 1);
  const bool under_wine = get_env("WINEPREFIX").has_value();

  enum Expect { Opens, Refused, OpensOrFails };
  const struct {
    const char* what;
    std::wstring spelled;
    Expect expect;
  } rows[] = {
      {"plain", real, Opens},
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
      {"device share", L"\\\\.\\UNC\\" + unc.substr(2), under_wine ? Opens : OpensOrFails},
      // Taken literally by the system: "." and ".." are names there, and
      // "/" is no separator.
      {"extended-length with dot", L"\\\\?\\" + parent + L"\\.\\gui", Refused},
      {"extended-length with dot-dot", L"\\\\?\\" + parent + L"\\other\\..\\gui", Refused},
      {"extended-length with forward slashes", L"\\\\?\\" + forward, Refused},
      {"stream name", real + L":stream", Refused},
      // Devices that are no folder of a drive or share.
      {"reserved name", real + L"\\NUL", Refused},
      {"device path climbing out of its drive", L"\\\\.\\" + real.substr(0, 2) + L"\\..\\..\\x\\gui", Refused},
      {"volume device", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\gui", Refused},
      // A folder named that the system takes away.
      {"only a space below the root", real.substr(0, 3) + L" ", Refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string spelled = path_to_utf8(fs::path(row.spelled));
    const std::string got = open_and_write(row.spelled);
    switch (row.expect) {
      case Opens:
        EXPECT_EQ(got, "opened") << spelled;
        break;
      case OpensOrFails:
        EXPECT_NE(got, "opened another folder") << spelled;
        break;
      case Refused:
        EXPECT_TRUE(got.starts_with("refused: cannot open the folder " + spelled + " as it is named: ")) << got;
        break;
    }
  }
  // The 8.3 short name, where the file system gives one.
  if (short_length > 0 && short_length <= MAX_PATH && std::wstring(shortened) != real) {
    EXPECT_EQ(open_and_write(shortened), "opened") << path_to_utf8(fs::path(std::wstring(shortened)));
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
