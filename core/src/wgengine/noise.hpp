// The Noise primitives of WireGuard that are its own: X25519 (DH), BLAKE2s
// (HASH), keyed BLAKE2s (MAC), HMAC-BLAKE2s and the protocol's KDF. The
// AEAD, wiping, comparison and randomness come from the crypto module.
// X25519 answers `bool` (false for a low-order result); the hashes cannot
// fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/bytes.hpp"

namespace tarnlink::wg {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kHashSize = 32;
inline constexpr std::size_t kMacSize = 16;

using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;

// X25519. x25519_public derives the public key of a (clamped) private key.
// x25519 fails (returns false) on an all-zero shared secret, which is what a
// low-order peer point produces.
bool x25519_public(const Key& priv, Key& pub);
bool x25519(const Key& priv, const Key& peer_pub, Key& shared);
// A fresh random private key.
Key x25519_generate();

// BLAKE2s-256 over the concatenation of the parts.
Hash blake2s(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with 16-byte output (key of 1..32 bytes).
Mac blake2s_mac(Bytes key, Bytes data);
// HMAC with BLAKE2s-256 as the hash.
Hash hmac_blake2s(Bytes key, Bytes data);
// The protocol's KDF_n: n outputs (1..3) chained from HMAC(key, input).
void kdf(const Hash& key, Bytes input, std::span<Hash> outputs);

}  // namespace tarnlink::wg
