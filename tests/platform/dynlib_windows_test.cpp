#include "platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <windows.h>

#include "support/import_standin.hpp"

namespace tarnlink::platform {
namespace {

using tarnlink::testing::ImportStandIn;

// The system the stand-ins play: Windows 7 without update KB2533623 has
// neither AddDllDirectory nor the LOAD_LIBRARY_SEARCH_* flags, which its
// LoadLibraryExW refuses as an invalid parameter.
bool g_has_search_flags = true;
DWORD g_flags_seen = 0;
ImportStandIn* g_load_library = nullptr;
ImportStandIn* g_get_proc = nullptr;

constexpr DWORD kSearchFlags = 0x00001F00;  // every LOAD_LIBRARY_SEARCH_* flag

HMODULE WINAPI load_library_standin(LPCWSTR name, HANDLE file, DWORD flags) {
  g_flags_seen = flags;
  if (!g_has_search_flags && (flags & kSearchFlags) != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return g_load_library->original<decltype(&::LoadLibraryExW)>()(name, file, flags);
}

FARPROC WINAPI get_proc_standin(HMODULE module, LPCSTR name) {
  bool by_name = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
  if (!g_has_search_flags && by_name && std::strcmp(name, "AddDllDirectory") == 0) {
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return g_get_proc->original<decltype(&::GetProcAddress)>()(module, name);
}

// A library is loaded by its full path with its imports looked up from its
// own folder and System32: by the search flags where the system has them,
// by the altered search path where it has not.
TEST(DynamicLibrary, LoadsByFullPathWithOrWithoutTheSearchFlags) {
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_TRUE(n > 0 && n < MAX_PATH);
  auto version_dll = std::filesystem::path(std::wstring(system, n)) / L"version.dll";

  ImportStandIn load_library("kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&load_library_standin));
  ImportStandIn get_proc("kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&get_proc_standin));
  ASSERT_TRUE(load_library.active() && get_proc.active());
  g_load_library = &load_library;
  g_get_proc = &get_proc;

  struct Case {
    bool has_search_flags;
    DWORD want_flags;
  };
  for (const Case& c : {Case{true, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32},
                        Case{false, LOAD_WITH_ALTERED_SEARCH_PATH}}) {
    SCOPED_TRACE(c.has_search_flags ? "with the search flags" : "without the search flags");
    g_has_search_flags = c.has_search_flags;
    g_flags_seen = 0;
    auto lib = DynamicLibrary::load(version_dll);
    ASSERT_TRUE(lib) << lib.error().chain();
    EXPECT_EQ(g_flags_seen, c.want_flags);
    EXPECT_TRUE((*lib)->symbol("GetFileVersionInfoSizeW"));
  }
  g_has_search_flags = true;
  EXPECT_FALSE(DynamicLibrary::load(L"version.dll"));
}

}  // namespace
}  // namespace tarnlink::platform
