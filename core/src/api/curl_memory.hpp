// libcurl's heap, wiped: every block libcurl frees or moves is overwritten
// first. Its receive buffer and the gzip decoder's output hold reply bodies
// as they arrive, and a reply may carry secrets (a key's passphrase).
//
// The blocks come from the C++ allocator through the crypto module's
// wiping allocator (so the program's own allocation accounting sees them
// too), each with its size in a header before it.
#pragma once

#include <cstdint>

#include "api/curl_library.hpp"
#include "base/error.hpp"

namespace tarnlink::api {

// libcurl's global initialisation with the wiping heap; called once,
// before any other libcurl call. Fails when libcurl refuses it, and when
// libcurl's blocks do not come from the wiping heap afterwards: libcurl
// takes the heap only at its first initialisation, and a later one
// (someone else's came first) answers success and changes nothing.
Result<void> init_curl_with_wiped_heap(const CurlLibrary& curl);

// Blocks the wiping heap has handed to libcurl so far.
std::uint64_t wiped_heap_blocks();

}  // namespace tarnlink::api
