/*
 * Hands a pump thread's batches to the socket and to the TUN device: sending resumes after each
 * partial batch, and a write is tallied packet by packet from the flags the device sets.
 */
#include "device/pump_batch.hpp"

#include <algorithm>

namespace tarnlink::tunnel {

void send_datagrams(platform::UdpSocket& socket, std::span<const PacketView> datagrams,
                    void (*on_error)(const Error& error)) {
  for (std::size_t i = 0; i < datagrams.size();) {
    auto sent = socket.send_batch(datagrams.subspan(i));
    if (sent) {
      i += *sent;
    } else {
      if (on_error) on_error(sent.error());
      // Skipping one datagram per error keeps the loop moving; without it, an error that persists
      // would repeat the same call forever.
      ++i;  // the one that failed
    }
  }
}

TunWriteOutcome write_packets(platform::TunDevice& device, std::span<const PacketView> packets) {
  TunWriteOutcome out;
  if (packets.empty()) return out;
  packets = packets.first(std::min(packets.size(), kMaxPumpBatch));
  std::array<bool, kMaxPumpBatch> written{};
  auto r = device.send_batch(packets, std::span(written).first(packets.size()));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (written[i]) {
      out.bytes += packets[i].size();
    } else {
      ++out.failed;
    }
  }
  if (!r) out.error = std::move(r.error());
  return out;
}

}  // namespace tarnlink::tunnel
