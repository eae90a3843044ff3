// The PUSH_REPLY reader on any message. Beyond not crashing: only messages
// that begin with "PUSH_REPLY," are read, and what a server can push keeps
// the bounds the tunnel relies on.
#include <string>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "openvpn/config.hpp"
#include "openvpn_bounds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnlink;
  const std::string_view message = fuzz::as_text({data, size});
  auto pushed = openvpn::parse_push_reply(message);
  if (!message.starts_with("PUSH_REPLY,")) {
    FUZZ_CHECK(!pushed, "a message that is no PUSH_REPLY was read");
    return 0;
  }
  if (!pushed) {
    FUZZ_CHECK(openvpn::as_profile_error(pushed.error()) != nullptr, "a parse error without its ProfileError");
    return 0;
  }
  fuzz::check_option_bounds(*pushed);
  return 0;
}
