// Test support: provisioning replies that carry a device token, made in
// wiped storage so that the test itself leaves no copy of the token in
// freed memory for a later block to be mistaken for.
#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/memory.hpp"

namespace tarnlink::testing {

// A device token long enough never to fit in a string object itself.
inline constexpr std::string_view kDeviceToken = "dt-7Q2p9vXk4LmN8rS1wT6yZ3bC5hJ0";
// What freed memory is searched for: a block that holds a part of the
// token leaks as well (a reused buffer keeps the tail of what it held).
inline constexpr std::string_view kDeviceTokenTail = kDeviceToken.substr(12);

// A JSON text of `size` bytes with `secret` at byte `at`: `head`, padding,
// `mid`, the secret, `tail`, padding, `end`.
inline crypto::SecretString padded_reply(std::size_t size, std::size_t at, std::string_view head,
                                         std::string_view mid, std::string_view secret, std::string_view tail,
                                         std::string_view end) {
  crypto::SecretString out;
  out.reserve(size);
  out.append(head.data(), head.size());
  out.append(at - head.size() - mid.size(), 'c');
  out.append(mid.data(), mid.size());
  out.append(secret.data(), secret.size());
  out.append(tail.data(), tail.size());
  out.append(size - at - secret.size() - tail.size() - end.size(), 'd');
  out.append(end.data(), end.size());
  return out;
}

// A provisioning reply of `size` bytes whose device token starts at byte
// `at`: the certificate before it and a field after it pad the rest.
inline crypto::SecretString provision_reply(std::size_t size, std::size_t at, std::string_view token = kDeviceToken) {
  return padded_reply(size, at, R"({"cert":")", R"(","device_token":")", token, R"(","created_at":")", R"("})");
}

// A WireGuard private key, as a configuration text carries it.
inline constexpr std::string_view kPrivateKey = "kE3vQm9TzR1pLw7XcB5nHy2GdA8sJf4UoN6iVb0tYq8=";
inline constexpr std::string_view kPrivateKeyTail = kPrivateKey.substr(12);

// A provisioning reply of `size` bytes whose configuration text holds the
// private key at byte `at`: comment lines before and after it pad the rest.
inline crypto::SecretString provision_reply_with_key(std::size_t size, std::size_t at) {
  return padded_reply(size, at, R"({"type":"wireguard","cert":"# )", R"(\n[Interface]\nPrivateKey = )", kPrivateKey,
                      R"(\n# )", R"("})");
}

}  // namespace tarnlink::testing
