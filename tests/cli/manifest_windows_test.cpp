// The executable's embedded manifest, read as the loader reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "platform/system.hpp"

namespace tarnlink::cli {
namespace {

using ::testing::HasSubstr;

TEST(Manifest, AsksForElevationAndDeclaresWindows7To11) {
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe) << exe.error().chain();
  // Assumes the test executable sits one folder below a root that also holds cli/tarnlink-cli.exe.
  auto cli = exe->parent_path().parent_path() / L"cli" / L"tarnlink-cli.exe";
  // Loading as a data file and image resource maps the file only for its resources, without
  // running it or resolving its imports.
  HMODULE image = ::LoadLibraryExW(cli.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << "cannot open " << cli.string();
  HRSRC found = ::FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // the process's manifest
  ASSERT_NE(found, nullptr) << "no manifest resource";
  HGLOBAL loaded = ::LoadResource(image, found);
  ASSERT_NE(loaded, nullptr);
  // The resource pointer refers into the mapped image, so the bytes are copied into a string
  // before FreeLibrary unmaps it.
  std::string text(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(image, found));
  ::FreeLibrary(image);

  // The substring must match character for character, including attribute order and the
  // self-closing form.
  EXPECT_THAT(text, HasSubstr(R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)"));
  for (const char* id : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",    // Windows 10 and 11
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",    // Windows 8.1
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",    // Windows 8
                         "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {  // Windows 7
    // Each supportedOS element is looked for in exactly this self-closing form.
    EXPECT_THAT(text, HasSubstr(std::string("<supportedOS Id=\"") + id + "\"/>"));
  }
}

}  // namespace
}  // namespace tarnlink::cli
