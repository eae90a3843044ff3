// Loopback UDP sockets for the tests of the socket layer and of the
// transport socket's preparation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "base/net.hpp"
#include "platform/udp.hpp"

namespace tarnlink::testing {

inline const net::Ipv4Addr kLoopback(127, 0, 0, 1);

inline std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A socket bound to an ephemeral loopback port.
inline platform::UdpSocket bound_loopback() {
  auto s = platform::UdpSocket::create_v4();
  EXPECT_TRUE(s);
  EXPECT_TRUE(s->bind({kLoopback, 0}));
  return std::move(*s);
}

}  // namespace tarnlink::testing
