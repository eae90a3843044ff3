#include "platform/dynlib.hpp"

#include <dlfcn.h>

#include <unistd.h>

#include <cerrno>

namespace tarnlink::platform {

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::load(const std::filesystem::path& path) {
  // Only a full path: a bare or relative name would be looked up in the
  // search path or the current folder, where anyone could plant a library.
  if (!path.is_absolute()) return fail("refusing to load a library by a relative path");
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return fail(why != nullptr ? std::string(why) : std::string("cannot load library"));
  }
  return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(h));
}

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::load_system(const std::string& file_name) {
  if (file_name.empty() || file_name.find('/') != std::string::npos || file_name == "." || file_name == "..")
    return failf("not a library file name: {}", file_name);
  // Folders only root can write to; the multiarch ones first (Debian and
  // its derivatives), then the classic ones.
  static constexpr const char* kFolders[] = {
#ifdef TARNLINK_LIBRARY_ARCH
      "/usr/lib/" TARNLINK_LIBRARY_ARCH, "/lib/" TARNLINK_LIBRARY_ARCH,
#endif
      "/usr/lib64", "/lib64", "/usr/lib", "/lib"};
  for (const char* folder : kFolders) {
    std::filesystem::path path = std::filesystem::path(folder) / file_name;
    if (::access(path.c_str(), R_OK) == 0) return load(path);
  }
  return failf("{} is not in the system library folders", file_name);
}

Result<void*> DynamicLibrary::symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) return failf("the library does not export {}", name);
  return p;
}

Error last_call_error() {
  int err = errno;
  if (err == 0) return Error::msg("unknown error");
  return Error::os(err);
}

}  // namespace tarnlink::platform
