// state.json as a user's folder may hold it after a crash, an old version
// or an edit: reading it never fails or crashes, and a state that reads
// is saved and read back unchanged.
#include <filesystem>

#include "fuzz_dirs.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "storage/state.hpp"

namespace {
std::filesystem::path files;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  files = tarnlink::fuzz::use_scratch_config_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = files / std::string(tarnlink::storage::kStateFile);
  FUZZ_CHECK(tarnlink::platform::write_file(path, tarnlink::fuzz::as_text({data, size})).has_value(), "scratch write");
  const tarnlink::storage::State state = tarnlink::storage::load_state();
  if (state != tarnlink::storage::State{}) {
    FUZZ_CHECK(tarnlink::storage::save_state(state).has_value(), "saving a state that was read");
    FUZZ_CHECK(tarnlink::storage::load_state() == state, "a saved state reads back unchanged");
  }
  return 0;
}
