// netstate.json, the undo journal a crashed run leaves in the user's
// folder and an administrator helper replays: reading any text never
// crashes, a journal that reads is written and read back unchanged, and
// every step it holds gets a replay verdict.
#include <fmt/format.h>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "netconfig/netconfig.hpp"

namespace netconfig = tarnlink::netconfig;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto steps = netconfig::parse_journal(tarnlink::fuzz::as_text({data, size}));
  if (!steps) {
    (void)fmt::format("{:#}", steps.error());
    return 0;
  }
  for (const auto& step : *steps) (void)netconfig::refusal_reason(step);
  const std::string text = netconfig::journal_to_json(*steps);
  auto again = netconfig::parse_journal(text);
  FUZZ_CHECK(again.has_value(), "a written journal reads back");
  FUZZ_CHECK(*again == *steps, "a written journal reads back unchanged");
  return 0;
}
