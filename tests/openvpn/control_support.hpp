// Helpers shared by the control-channel tests: hex fixtures and a channel
// with a fixed session id and wrapper time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "openvpn/channel.hpp"

namespace tarnlink::openvpn {

// Test-only access to a channel's session id, wrapper time and next packet
// id, which otherwise only its creation and its traffic set: datagrams of
// chosen sessions and times, packets numbered from a chosen id. The channel
// befriends this struct; nothing but tests defines it.
struct ControlChannelTestAccess {
  static void set_wrap_time(ControlChannel& c, std::uint32_t time) { c.wrap_time_ = time; }
  static void set_next_packet_id(ControlChannel& c, std::uint32_t id) { c.next_packet_id_ = id; }
  static void set_local_session_id(ControlChannel& c, const SessionId& id) { c.local_session_id_ = id; }
};

}  // namespace tarnlink::openvpn

namespace tarnlink::openvpn::testing {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    if (s[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(s[i]) << 4 | nibble(s[i + 1])));
  }
  return out;
}

inline std::string hex(Bytes b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The static key 00 01 02 .. ff.
inline StaticKey counting_key(std::optional<std::uint8_t> direction) {
  StaticKey k;
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i);
  k.direction = direction;
  return k;
}

inline ControlChannel fixed_channel(const std::optional<std::pair<TlsWrap, StaticKey>>& key,
                                    std::optional<Digest> digest = std::nullopt) {
  auto channel = new_control_channel(key, digest, 0x65000000);
  EXPECT_TRUE(channel.has_value());
  ControlChannelTestAccess::set_local_session_id(*channel, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18});
  return std::move(*channel);
}

}  // namespace tarnlink::openvpn::testing
