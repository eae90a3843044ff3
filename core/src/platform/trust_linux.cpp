/*
 * On Linux, TLS trust roots are the TLS library's defaults.
 */
#include "platform/trust.hpp"

namespace tarnlink::platform {

TrustRoots tls_trust_roots() { return TrustRoots::TlsLibraryDefault; }

}  // namespace tarnlink::platform
