#include "openvpn/channel.hpp"

#include <algorithm>

#include "crypto/random.hpp"

namespace tarnlink::openvpn {

namespace {

SessionId random_session_id() {
  SessionId id{};
  crypto::random_bytes(id);
  return id;
}

}  // namespace

ControlResult<ControlChannel> new_control_channel(const std::optional<std::pair<TlsWrap, StaticKey>>& wrap_key,
                                                  std::optional<Digest> digest, std::int64_t unix_seconds) {
  auto wrap = make_wrap_mode(wrap_key, digest);
  if (!wrap) return std::unexpected(wrap.error());
  ControlChannel channel;
  channel.wrap = std::move(*wrap);
  channel.local_session_id = random_session_id();
  channel.wrap_time = unix_seconds < 0 ? 0 : static_cast<std::uint32_t>(unix_seconds);
  return channel;
}

void queue_control_message(ControlChannel& channel, std::uint8_t opcode, std::uint8_t key_id, Bytes payload) {
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kControlChunk, payload.size() - at);
    ControlPacket p;
    p.opcode = opcode;
    p.key_id = key_id & 7;
    p.session_id = channel.local_session_id;
    p.packet_id = channel.next_packet_id++;
    p.payload.assign(payload.begin() + at, payload.begin() + at + n);
    channel.send_queue.push_back({std::move(p), std::nullopt});
    at += n;
  } while (at < payload.size());
}

ControlResult<std::vector<std::vector<std::uint8_t>>> flush_send_queue(ControlChannel& channel, Duration now) {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& entry : channel.send_queue) {
    if (entry.last_sent && now - *entry.last_sent < kResendInterval) continue;
    auto datagram = wrap_control_packet(channel, entry.packet);
    if (!datagram) {
      channel.send_queue.clear();
      return std::unexpected(datagram.error());
    }
    out.push_back(std::move(*datagram));
    entry.last_sent = now;
  }
  return out;
}

ControlResult<std::vector<std::uint8_t>> build_ack(ControlChannel& channel, const ControlPacket& received) {
  if (!received.packet_id) return std::unexpected(ControlError::malformed());
  ControlPacket ack;
  ack.opcode = kAckV1;
  ack.key_id = received.key_id;
  ack.session_id = channel.local_session_id;
  ack.acks = {*received.packet_id};
  ack.remote_session_id = received.session_id;
  return wrap_control_packet(channel, ack);
}

void drop_acknowledged(ControlChannel& channel, std::uint8_t key_id, const std::vector<std::uint32_t>& ids) {
  std::erase_if(channel.send_queue, [&](const ControlChannel::Outbound& e) {
    return e.packet.key_id == (key_id & 7) &&
           std::find(ids.begin(), ids.end(), e.packet.packet_id.value_or(0)) != ids.end();
  });
}

std::vector<ControlPacket> deliver_in_order(ControlChannel& channel, ControlPacket received) {
  std::vector<ControlPacket> out;
  if (!received.packet_id) return out;
  const std::uint32_t id = *received.packet_id;
  if (received.key_id != channel.key_id) {
    ++channel.rejected.out_of_window;
    return out;
  }
  if (id < channel.expected_packet_id) return out;  // a duplicate or an old packet
  if (id - channel.expected_packet_id >= kReorderWindow) {
    ++channel.rejected.out_of_window;
    return out;
  }
  const auto at = std::lower_bound(channel.reorder.begin(), channel.reorder.end(), id,
                                   [](const ControlPacket& p, std::uint32_t v) { return *p.packet_id < v; });
  if (at != channel.reorder.end() && *at->packet_id == id) return out;  // already waiting
  channel.reorder.insert(at, std::move(received));

  auto next = channel.reorder.begin();
  while (next != channel.reorder.end() && *next->packet_id == channel.expected_packet_id) {
    out.push_back(std::move(*next));
    ++next;
    ++channel.expected_packet_id;
  }
  channel.reorder.erase(channel.reorder.begin(), next);
  return out;
}

void reset_control_channel(ControlChannel& channel, bool new_session, std::uint8_t key_id) {
  if (new_session) {
    channel.local_session_id = random_session_id();
    channel.remote_session_id.reset();
    channel.server_replay = {};
    channel.wrap_packet_id = 1;
  }
  channel.send_queue.clear();
  channel.reorder.clear();
  channel.next_packet_id = 0;
  channel.expected_packet_id = 0;
  channel.key_id = key_id & 7;
}

}  // namespace tarnlink::openvpn
