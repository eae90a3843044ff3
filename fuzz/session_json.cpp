// session.json as a user's folder may hold it: reading it never fails or
// crashes, and a session that reads is saved and read back unchanged.
#include <filesystem>

#include "auth/session.hpp"
#include "fuzz_dirs.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"

namespace {
std::filesystem::path files;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  files = tarnlink::fuzz::use_scratch_config_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnlink::auth::AuthSession;
  const auto path = files / std::string(tarnlink::auth::kSessionFile);
  FUZZ_CHECK(tarnlink::platform::write_file(path, tarnlink::fuzz::as_text({data, size})).has_value(), "scratch write");
  const AuthSession session = tarnlink::auth::load_session();
  if (session != AuthSession{}) {
    FUZZ_CHECK(tarnlink::storage::save_json_file(tarnlink::auth::kSessionFile, session).has_value(), "saving");
    FUZZ_CHECK(tarnlink::auth::load_session() == session, "a saved session reads back unchanged");
  }
  return 0;
}
