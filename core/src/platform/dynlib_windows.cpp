#include "platform/dynlib.hpp"

#include "platform/win32.hpp"

namespace tarnlink::platform {

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

namespace {

// The LOAD_LIBRARY_SEARCH_* flags came to Windows 7 with update KB2533623
// (Windows 8 has them built in); without it LoadLibraryExW refuses them as
// an invalid parameter. AddDllDirectory came with them, and its presence is
// the documented test.
bool search_flags_supported() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  return kernel32 != nullptr && ::GetProcAddress(kernel32, "AddDllDirectory") != nullptr;
}

}  // namespace

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::load(const std::filesystem::path& path) {
  // Only a full path: a bare or relative name would be looked up in the
  // search path or the current folder, where anyone could plant a library.
  // The library's own imports come from its folder and System32 only. A
  // system without the search flags looks in the library's folder and then
  // in its usual order, where System32 comes before the current folder and
  // the search path; the drivers' libraries import only system libraries.
  if (!path.is_absolute()) return fail("refusing to load a library by a relative path");
  DWORD flags = search_flags_supported() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                                         : LOAD_WITH_ALTERED_SEARCH_PATH;
  HMODULE h = ::LoadLibraryExW(path.c_str(), nullptr, flags);
  if (h == nullptr) return win::fail_last();
  return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(reinterpret_cast<void*>(h)));
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  FARPROC p = ::GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (p == nullptr) return failf("the library does not export {}", name);
  return reinterpret_cast<void*>(p);
}

Error last_call_error() {
  DWORD err = ::GetLastError();
  if (err == ERROR_SUCCESS) return Error::msg("unknown error");
  return win::error(err);
}

}  // namespace tarnlink::platform
