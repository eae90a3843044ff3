// Reading the kernel's netlink replies to a route lookup (Linux only): the
// parsing half of best_interface, apart from its socket so that malformed
// replies can be tried on it. Reads through ByteReader; a message or
// attribute whose length runs past what was received is refused.
//
// The reader returns `Result<std::optional<T>>`: the kernel's error or a
// malformed message is an error, a buffer with no answer yet is empty.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tarnlink::platform {

// One buffer of netlink messages received after an RTM_GETROUTE request:
// the output interface of the first route message, an error (the kernel's
// error message, a route without an output interface, or a malformed
// message), or nothing when the buffer holds neither (read on).
Result<std::optional<std::uint32_t>> parse_route_reply(Bytes buffer);

}  // namespace tarnlink::platform
