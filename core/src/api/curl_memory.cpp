#include "api/curl_memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "crypto/memory.hpp"

namespace tarnlink::api {

namespace {

// The header keeps the size and the block's alignment that of malloc.
constexpr std::size_t kHeader = alignof(std::max_align_t);

char* base_of(void* p) { return static_cast<char*>(p) - kHeader; }
std::size_t size_of(void* p) {
  std::size_t n = 0;
  std::memcpy(&n, base_of(p), sizeof n);
  return n;
}

// The blocks are the crypto module's wiping allocator's.
using Heap = crypto::WipingAllocator<char>;

std::atomic<std::uint64_t> g_blocks{0};

void* wiped_malloc(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  char* base = nullptr;
  try {
    base = Heap{}.allocate(kHeader + n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(base, &n, sizeof n);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return base + kHeader;
}

// Wiped whole, the header with it.
void wiped_free(void* p) {
  if (p == nullptr) return;
  Heap{}.deallocate(base_of(p), kHeader + size_of(p));
}

// Always a new block: the old one is wiped as it goes. A size of 0 still
// gives a block, so a null answer only ever means failure.
void* wiped_realloc(void* p, std::size_t n) {
  if (p == nullptr) return wiped_malloc(n);
  void* moved = wiped_malloc(n == 0 ? 1 : n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(n, size_of(p)));
  wiped_free(p);
  return moved;
}

char* wiped_strdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* out = static_cast<char*>(wiped_malloc(n));
  if (out != nullptr) std::memcpy(out, s, n);
  return out;
}

void* wiped_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* p = wiped_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

}  // namespace

Result<void> init_curl_with_wiped_heap(const CurlLibrary& curl) {
  const CURLcode code =
      curl.global_init_mem(CURL_GLOBAL_DEFAULT, wiped_malloc, wiped_free, wiped_realloc, wiped_strdup, wiped_calloc);
  if (code != CURLE_OK) return failf("libcurl cannot be initialised (error {})", static_cast<int>(code));
  // A list item is a block of libcurl's own (two, with its copy of the
  // text): one that does not come from here means that libcurl had been
  // initialised before, with another heap.
  const std::uint64_t before = wiped_heap_blocks();
  curl_slist* probe = curl.slist_append(nullptr, "probe");
  if (probe == nullptr) return fail("libcurl cannot be initialised (out of memory)");
  curl.slist_free_all(probe);
  if (wiped_heap_blocks() == before)
    return fail("libcurl was initialised before with another heap, whose blocks are not wiped");
  return {};
}

std::uint64_t wiped_heap_blocks() { return g_blocks.load(std::memory_order_relaxed); }

}  // namespace tarnlink::api
