// The few cryptographic operations that control-packet wrapping needs:
// HMAC over a list of slices, its constant-time check, AES-256-CTR and
// wiping. Thin adapters, so that the wrapping code names one place.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>

#include "base/bytes.hpp"
#include "openvpn/config.hpp"

namespace tarnlink::openvpn::wrap_crypto {

// HMAC of the concatenation of `parts`; `out` has the digest's length.
void compute_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, MutBytes out);
// Whether `expected` is that HMAC, compared in constant time.
bool verify_hmac(Digest digest, Bytes key, std::initializer_list<Bytes> parts, Bytes expected);
// AES-CTR in place; fails (with the cipher's text) only on a bad key length.
std::expected<void, std::string> aes_ctr_apply(Bytes key, Bytes iv16, MutBytes buffer);
void wipe(MutBytes buffer);

}  // namespace tarnlink::openvpn::wrap_crypto
