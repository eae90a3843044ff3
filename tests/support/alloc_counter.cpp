#include "support/alloc_counter.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_allocations{0};

char g_marker[64];
std::atomic<std::size_t> g_marker_len{0};
std::atomic<long> g_marked_blocks{0};

void search_freed(const void* p, std::size_t n) {
  const std::size_t len = g_marker_len.load();
  if (len == 0 || !p || n < len) return;
  const char* b = static_cast<const char*>(p);
  if (std::search(b, b + n, g_marker, g_marker + len) != b + n) ++g_marked_blocks;
}

// Every block carries its size in a header before it, so that a block
// OpenSSL frees can be searched like one of C++'s.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* sized_block(void* raw, std::size_t n) {
  if (!raw) return nullptr;
  *static_cast<std::size_t*>(raw) = n;
  return static_cast<char*>(raw) + kHeader;
}
char* header_of(void* p) { return static_cast<char*>(p) - kHeader; }
std::size_t size_of(void* p) { return *reinterpret_cast<std::size_t*>(header_of(p)); }

void* counting_malloc(std::size_t n, const char*, int) {
  ++g_allocations;
  return sized_block(std::malloc(kHeader + n), n);
}
void searching_free(void* p, const char*, int) {
  if (!p) return;
  search_freed(p, size_of(p));
  std::free(header_of(p));
}
// A new block, the contents copied, and the old one freed (and searched).
void* counting_realloc(void* p, std::size_t n, const char* file, int line) {
  if (!p) return counting_malloc(n, file, line);
  if (n == 0) {
    searching_free(p, file, line);
    return nullptr;
  }
  void* moved = counting_malloc(n, file, line);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, size_of(p)));
  searching_free(p, file, line);
  return moved;
}

const bool g_openssl_hooked = CRYPTO_set_mem_functions(counting_malloc, counting_realloc, searching_free) == 1;

}  // namespace

// The replacements pair malloc with free; GCC cannot see that through the
// replaced operators. libstdc++'s array forms call these. The C++ blocks
// carry their size in a header too: a block is searched whole as it was
// made, whatever size its owner gives back (a wiping allocator that is
// told a smaller size would wipe, and be searched, short of its end).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = sized_block(std::malloc(kHeader + n), n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) std::free(header_of(p));
}
void operator delete(void* p, std::size_t) noexcept {
  if (!p) return;
  search_freed(p, size_of(p));
  std::free(header_of(p));
}
#pragma GCC diagnostic pop

namespace tarnlink::testing {

long allocation_count() { return g_allocations.load(); }

void watch_freed_memory(std::string_view marker) {
  g_marker_len = 0;
  const std::size_t len = std::min(marker.size(), sizeof g_marker);
  std::copy_n(marker.data(), len, g_marker);
  if (len != 0) g_marked_blocks = 0;
  g_marker_len = len;
}
long freed_blocks_with_marker() { return g_marked_blocks.load(); }
bool openssl_allocations_counted() { return g_openssl_hooked; }

}  // namespace tarnlink::testing
