// The libcurl functions the HTTPS agent calls, as one table.
//
// On Linux libcurl is a shared system library loaded on the first request
// (from the system library folders only), so that a process that never
// makes an HTTPS request, such as a running tunnel, never maps it and its
// many dependencies. The Windows build links a static libcurl and the table
// holds its functions directly.
//
// Getting the table returns `Result`; on Linux a libcurl that cannot be
// loaded fails with a message naming the package that provides it.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace tarnlink::api {

struct CurlLibrary {
  decltype(&::curl_global_init_mem) global_init_mem;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The table, with libcurl loaded and globally initialised, its heap wiped
// (curl_memory.hpp), on the first call (thread-safe; the library then
// stays for the life of the process), or why it cannot be had.
Result<const CurlLibrary*> curl_library();

}  // namespace tarnlink::api
