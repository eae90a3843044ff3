/*
 * Names the per-user application-data folders on Windows through the shell's known-folder lookup,
 * without creating them.
 */
#include "platform/known_folders.hpp"

#include "platform/win32.hpp"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tarnlink::platform {

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::filesystem::path out;
  if (SUCCEEDED(hr) && raw != nullptr) out = std::filesystem::path(std::wstring(raw));
  ::CoTaskMemFree(raw);
  if (FAILED(hr)) return win::fail_win(static_cast<DWORD>(hr));
  return out;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData); }

Result<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

}  // namespace tarnlink::platform
