// Where the public roots that HTTPS server certificates are checked against
// come from. OpenSSL has no root store of its own on Windows, so there the
// system store is used; on Linux the TLS library's default store is the
// system's (the ca-certificates bundle).
//
// Nothing here fails.
#pragma once

namespace tarnlink::platform {

enum class TrustRoots { TlsLibraryDefault, SystemStore };

TrustRoots tls_trust_roots();

}  // namespace tarnlink::platform
