// Counts the allocations of a test binary: every C++ allocation through the
// global operator new, and OpenSSL's through its memory hooks, which must be
// installed before OpenSSL allocates anything (done at static
// initialisation). alloc_counter.cpp holds the replacements; a test binary
// that includes this header links it once (tests/CMakeLists.txt does so).
#pragma once

#include <string_view>

namespace tarnlink::testing {

// Allocations so far; compare two readings around the code under test.
long allocation_count();

// While a marker is set (at most 64 bytes; empty stops), every block the
// C++ allocator gets back through a sized delete (what the standard
// containers use), and every block OpenSSL frees or moves, is searched for
// it before it is freed, and the blocks that still hold it are counted: a
// secret that was not wiped. A block is searched to the size it was made
// with, not the size given back. Setting a marker starts a new count; stopping
// keeps it.
void watch_freed_memory(std::string_view marker);
long freed_blocks_with_marker();

// False when OpenSSL had allocated before its hooks could be installed: its
// allocations then go uncounted and a test should skip.
bool openssl_allocations_counted();

}  // namespace tarnlink::testing
