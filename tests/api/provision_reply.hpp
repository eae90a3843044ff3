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

// A provisioning reply of `size` bytes whose device token starts at byte
// `at`: the certificate before it and a field after it pad the rest.
inline crypto::SecretString provision_reply(std::size_t size, std::size_t at, std::string_view token = kDeviceToken) {
  constexpr std::string_view head = R"({"cert":")", mid = R"(","device_token":")", tail = R"(","created_at":")",
                             end = R"("})";
  crypto::SecretString out;
  out.reserve(size);
  out.append(head.data(), head.size());
  out.append(at - head.size() - mid.size(), 'c');
  out.append(mid.data(), mid.size());
  out.append(token.data(), token.size());
  out.append(tail.data(), tail.size());
  out.append(size - at - token.size() - tail.size() - end.size(), 'd');
  out.append(end.data(), end.size());
  return out;
}

// A WireGuard private key, as a configuration text carries it.
inline constexpr std::string_view kPrivateKey = "kE3vQm9TzR1pLw7XcB5nHy2GdA8sJf4UoN6iVb0tYq8=";
inline constexpr std::string_view kPrivateKeyTail = kPrivateKey.substr(12);

// A provisioning reply of `size` bytes whose configuration text holds the
// private key at byte `at`: comment lines before and after it pad the rest.
inline crypto::SecretString provision_reply_with_key(std::size_t size, std::size_t at) {
  constexpr std::string_view head = R"({"type":"wireguard","cert":"# )", mid = R"(\n[Interface]\nPrivateKey = )",
                             tail = R"(\n# )", end = R"("})";
  crypto::SecretString out;
  out.reserve(size);
  out.append(head.data(), head.size());
  out.append(at - head.size() - mid.size(), 'c');
  out.append(mid.data(), mid.size());
  out.append(kPrivateKey.data(), kPrivateKey.size());
  out.append(tail.data(), tail.size());
  out.append(size - at - kPrivateKey.size() - tail.size() - end.size(), 'd');
  out.append(end.data(), end.size());
  return out;
}

}  // namespace tarnlink::testing
