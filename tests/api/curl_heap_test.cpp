// libcurl's heap: every block libcurl lets go of is wiped to its last byte,
// and the global initialisation fails unless libcurl really takes the
// heap. support/alloc_counter.hpp searches every freed block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "api/curl_library.hpp"
#include "api/curl_memory.hpp"
#include "support/alloc_counter.hpp"

namespace tarnlink::api {
namespace {

TEST(CurlHeap, ABlockLibcurlFreesIsWipedToItsLastByte) {
  auto lib = curl_library();
  ASSERT_TRUE(lib) << lib.error().chain();
  // libcurl copies a list item's text into a block of its own just large
  // enough: the secret's last bytes are the block's last but one.
  constexpr std::string_view kSecret = "list-item-secret-7Hq2Zx";
  const std::uint64_t before = wiped_heap_blocks();
  testing::watch_freed_memory(kSecret.substr(kSecret.size() - 6));
  curl_slist* item = (*lib)->slist_append(nullptr, kSecret.data());
  const bool copied = item != nullptr && item->data != kSecret.data() && std::string_view(item->data) == kSecret;
  (*lib)->slist_free_all(item);
  testing::watch_freed_memory({});
  EXPECT_TRUE(copied);
  EXPECT_GE(wiped_heap_blocks() - before, 2u);
  EXPECT_EQ(testing::freed_blocks_with_marker(), 0);
}

// Stand-ins for libcurl's initialisation and its list, each allocating
// from the heap its initialisation was given, or from the C library's.
curl_malloc_callback g_malloc = nullptr;
curl_free_callback g_free = nullptr;

CURLcode init_taking_the_heap(long, curl_malloc_callback m, curl_free_callback f, curl_realloc_callback,
                              curl_strdup_callback, curl_calloc_callback) {
  g_malloc = m;
  g_free = f;
  return CURLE_OK;
}
// What libcurl answers once it has been initialised before.
CURLcode init_changing_nothing(long, curl_malloc_callback, curl_free_callback, curl_realloc_callback,
                               curl_strdup_callback, curl_calloc_callback) {
  g_malloc = std::malloc;
  g_free = std::free;
  return CURLE_OK;
}
CURLcode init_failing(long, curl_malloc_callback, curl_free_callback, curl_realloc_callback, curl_strdup_callback,
                      curl_calloc_callback) {
  return CURLE_FAILED_INIT;
}
curl_slist* list_append(curl_slist* list, const char* text) {
  auto* item = static_cast<curl_slist*>(g_malloc(sizeof(curl_slist)));
  if (item == nullptr) return nullptr;
  item->data = static_cast<char*>(g_malloc(std::strlen(text) + 1));
  std::strcpy(item->data, text);
  item->next = list;
  return item;
}
void list_free_all(curl_slist* list) {
  while (list != nullptr) {
    curl_slist* next = list->next;
    g_free(list->data);
    g_free(list);
    list = next;
  }
}

TEST(CurlHeap, AnInitialisationThatFailsOrLeavesLibcurlOnAnotherHeapFails) {
  struct Case {
    const char* name;
    decltype(CurlLibrary::global_init_mem) init;
    const char* error;  // empty: succeeds
  };
  const Case cases[] = {
      {"heap taken", init_taking_the_heap, ""},
      {"initialised before", init_changing_nothing,
       "libcurl was initialised before with another heap, whose blocks are not wiped"},
      {"refused", init_failing, "libcurl cannot be initialised (error 2)"},
  };
  for (const auto& c : cases) {
    CurlLibrary fake{};
    fake.global_init_mem = c.init;
    fake.slist_append = list_append;
    fake.slist_free_all = list_free_all;
    auto r = init_curl_with_wiped_heap(fake);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().chain(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnlink::api
