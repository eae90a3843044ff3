// libcurl's heap, wiped: every block libcurl frees or moves is overwritten
// first. Its receive buffer and the gzip decoder's output hold reply bodies
// as they arrive, and a reply may carry secrets (a key's passphrase).
//
// The blocks come from the C++ allocator through the crypto module's
// wiping allocator (so the program's own allocation accounting sees them
// too), each with its size in a header before it.
#pragma once

#include <curl/curl.h>

#include "api/curl_library.hpp"

namespace tarnlink::api {

// libcurl's global initialisation with the wiping heap; called once,
// before any other libcurl call.
CURLcode init_curl_with_wiped_heap(const CurlLibrary& curl);

}  // namespace tarnlink::api
