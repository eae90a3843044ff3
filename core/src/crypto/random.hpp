// Random bytes from the cryptographically secure generator.
// A failing generator aborts the process in `random_bytes`;
// `try_random_bytes` answers false instead.
#pragma once

#include "base/bytes.hpp"

namespace tarnlink::crypto {

// Fills `out` with random bytes. The generator failing leaves nothing safe
// to do, so the process aborts.
void random_bytes(MutBytes out);
// The same for a caller that can refuse its work instead: false (and `out`
// unspecified) when the generator fails.
bool try_random_bytes(MutBytes out);

}  // namespace tarnlink::crypto
