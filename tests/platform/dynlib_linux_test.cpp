/*
 * Checks on Linux that DynamicLibrary::load_system looks up only a bare file name in the system's
 * library folders, resolves that library's exports, and names the missing library or symbol in its
 * error chain.
 */
#include "platform/dynlib.hpp"

#include <gtest/gtest.h>

namespace tarnlink::platform {
namespace {

constexpr const char* kSystemLibrary = "libc.so.6";
constexpr const char* kExported = "getpid";

TEST(SystemLibrary, LoadsFromTheSystemFoldersAndFindsItsExports) {
  auto lib = DynamicLibrary::load_system(kSystemLibrary);
  ASSERT_TRUE(lib) << lib.error().chain();
  EXPECT_TRUE((*lib)->symbol(kExported));
  auto missing = (*lib)->symbol("tarnlink_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("tarnlink_no_such_function"), std::string::npos);
}

TEST(SystemLibrary, OnlyABareFileNameIsLookedUp) {
  // Each of these names is empty or holds a folder part, so load_system must refuse it rather than
  // resolve it as a path.
  for (const char* name : {"", "..", "./libc.so.6", "../lib/libc.so.6", "/usr/lib/libc.so.6", "sub/libc.so.6"}) {
    auto lib = DynamicLibrary::load_system(name);
    EXPECT_FALSE(lib) << name;
  }
  // A bare name that no system folder holds must fail.
  auto missing = DynamicLibrary::load_system("libtarnlink-none.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().chain().find("libtarnlink-none.so.9"), std::string::npos);
}

}  // namespace
}  // namespace tarnlink::platform
