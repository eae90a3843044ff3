// Counts the allocations of a test binary: every C++ allocation through the
// global operator new, and OpenSSL's through its memory hooks, which must be
// installed before OpenSSL allocates anything (done at static
// initialisation). alloc_counter.cpp holds the replacements; a test binary
// that includes this header links it once (tests/CMakeLists.txt does so).
#pragma once

namespace tarnlink::testing {

// Allocations so far; compare two readings around the code under test.
long allocation_count();

// False when OpenSSL had allocated before its hooks could be installed: its
// allocations then go uncounted and a test should skip.
bool openssl_allocations_counted();

}  // namespace tarnlink::testing
