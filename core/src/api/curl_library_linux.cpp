#include "api/curl_library.hpp"

#include <memory>

#include "api/curl_memory.hpp"
#include "platform/dynlib.hpp"

namespace tarnlink::api {

namespace {

// The soname of libcurl's ABI since 7.16, as Debian's libcurl4 (the
// OpenSSL flavour) ships it; the GnuTLS and NSS flavours are other files
// (libcurl-gnutls.so.4, libcurl-nss.so.4) and are never loaded.
constexpr const char* kSoname = "libcurl.so.4";
// CURLOPT_PROTOCOLS_STR and CURLOPT_REDIR_PROTOCOLS_STR came with 7.85.
constexpr unsigned kOldestVersion = 0x075500;

struct Loaded {
  std::shared_ptr<platform::DynamicLibrary> handle;
  CurlLibrary table{};
};

template <typename Fn>
Result<void> bind(const platform::DynamicLibrary& lib, Fn& slot, const char* name) {
  slot = TL_TRY(lib.function<Fn>(name));
  return {};
}

Result<Loaded> load() {
  Loaded out;
  out.handle = TL_TRY(platform::DynamicLibrary::load_system(kSoname));
  const auto& lib = *out.handle;
  CurlLibrary& t = out.table;
  TL_TRY(bind(lib, t.global_init_mem, "curl_global_init_mem"));
  TL_TRY(bind(lib, t.version_info, "curl_version_info"));
  TL_TRY(bind(lib, t.free, "curl_free"));
  TL_TRY(bind(lib, t.url, "curl_url"));
  TL_TRY(bind(lib, t.url_set, "curl_url_set"));
  TL_TRY(bind(lib, t.url_get, "curl_url_get"));
  TL_TRY(bind(lib, t.url_cleanup, "curl_url_cleanup"));
  TL_TRY(bind(lib, t.easy_init, "curl_easy_init"));
  TL_TRY(bind(lib, t.easy_reset, "curl_easy_reset"));
  TL_TRY(bind(lib, t.easy_setopt, "curl_easy_setopt"));
  TL_TRY(bind(lib, t.easy_strerror, "curl_easy_strerror"));
  TL_TRY(bind(lib, t.easy_cleanup, "curl_easy_cleanup"));
  TL_TRY(bind(lib, t.multi_init, "curl_multi_init"));
  TL_TRY(bind(lib, t.multi_add_handle, "curl_multi_add_handle"));
  TL_TRY(bind(lib, t.multi_remove_handle, "curl_multi_remove_handle"));
  TL_TRY(bind(lib, t.multi_perform, "curl_multi_perform"));
  TL_TRY(bind(lib, t.multi_poll, "curl_multi_poll"));
  TL_TRY(bind(lib, t.multi_info_read, "curl_multi_info_read"));
  TL_TRY(bind(lib, t.multi_strerror, "curl_multi_strerror"));
  TL_TRY(bind(lib, t.multi_cleanup, "curl_multi_cleanup"));
  TL_TRY(bind(lib, t.slist_append, "curl_slist_append"));
  TL_TRY(bind(lib, t.slist_free_all, "curl_slist_free_all"));
  const curl_version_info_data* info = t.version_info(CURLVERSION_NOW);
  if (info == nullptr || info->version_num < kOldestVersion)
    return failf("libcurl {} is too old (7.85 or newer needed)", info != nullptr ? info->version : "?");
  return out;
}

Result<Loaded> load_and_initialise() {
  Loaded out = TL_TRY_CTX(load(), "cannot load libcurl (Debian package libcurl4)");
  TL_TRY(init_curl_with_wiped_heap(out.table));
  return out;
}

}  // namespace

Result<const CurlLibrary*> curl_library() {
  // Loaded once; a failure is kept too, the system's folders do not change
  // under a running process. The library stays loaded until the process
  // ends: unloading it among the exit handlers would leave the threads'
  // thread-local storage naming a library that is gone, which the leak
  // checker of the sanitizer builds trips over when it walks them.
  static const Result<Loaded>& loaded = *new Result<Loaded>(load_and_initialise());
  if (!loaded) return fail(loaded.error());
  return &loaded->table;
}

}  // namespace tarnlink::api
