/*
 * Hands out the function table of the libcurl linked into the executable, built on the first call
 * and initialised once with the wiping heap. Every later call gets the same table, or the same
 * kept failure.
 */
#include "api/curl_library.hpp"

#include "api/curl_memory.hpp"

namespace tarnlink::api {

// The static libcurl linked into the executable.
Result<const CurlLibrary*> curl_library() {
  static const CurlLibrary lib{
      &::curl_global_init_mem,  &::curl_version_info,  &::curl_free,          &::curl_url,
      &::curl_url_set,          &::curl_url_get,       &::curl_url_cleanup,   &::curl_easy_init,
      &::curl_easy_reset,       &::curl_easy_setopt,   &::curl_easy_strerror, &::curl_easy_cleanup,
      &::curl_multi_init,       &::curl_multi_add_handle, &::curl_multi_remove_handle, &::curl_multi_perform,
      &::curl_multi_poll,       &::curl_multi_info_read, &::curl_multi_strerror, &::curl_multi_cleanup,
      &::curl_slist_append,     &::curl_slist_free_all,
  };
  // Initialised once; a failure is kept too.
  static const Result<void> initialised = init_curl_with_wiped_heap(lib);
  // A failed initialisation is never retried: each later call returns that same error.
  if (!initialised) return fail(initialised.error());
  return &lib;
}

}  // namespace tarnlink::api
