// Test-only access to a data channel's packet-id counter and replay window,
// which otherwise only sealing and authenticated opening move: a channel
// near the end of its packet ids, a datagram opened again. The channel
// befriends this struct; only this header defines it, and only tests,
// benchmarks and fuzz targets include it.
#pragma once

#include <cstdint>

#include "openvpn/dataplane.hpp"

namespace tarnlink::openvpn {

struct DataChannelTestAccess {
  static void set_last_packet_id(DataChannel& c, std::uint32_t id) { c.last_packet_id_ = id; }
  static void forget_accepted_ids(DataChannel& c) { c.replay_ = ReplayWindow{}; }
};

}  // namespace tarnlink::openvpn
