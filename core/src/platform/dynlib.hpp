// Shared libraries loaded at run time (LoadLibrary / dlopen) and their
// exported functions looked up by name.
// Loading and looking up return `Result<T>`; a library or function that
// cannot be had fails with a message naming it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace tarnlink::platform {

class DynamicLibrary {
 public:
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // Loads the library at exactly this absolute path; no search path is
  // consulted and relative paths are refused.
  // The library stays loaded while a holder of the returned pointer lives.
  static Result<std::shared_ptr<DynamicLibrary>> load(const std::filesystem::path& path);

#ifndef _WIN32
  // Loads a library the system ships, by its file name ("libcurl.so.4")
  // from the distribution's own library folders only, never from the
  // search path or the current folder. (The Windows build links its
  // libraries statically and loads only drivers' libraries, by full path.)
  static Result<std::shared_ptr<DynamicLibrary>> load_system(const std::string& file_name);
#endif

  // The address of an exported symbol, or an error naming it.
  Result<void*> symbol(const char* name) const;

  // Looks a function up and casts it to the given pointer type.
  template <typename Fn>
  Result<Fn> function(const char* name) const {
    void* p = TL_TRY(symbol(name));
    return reinterpret_cast<Fn>(p);
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// The error the calling thread's last failed library or system call left
// (GetLastError on Windows, errno elsewhere). Driver libraries report their
// failures this way.
Error last_call_error();

}  // namespace tarnlink::platform
