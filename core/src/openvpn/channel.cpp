/*
 * Implements the reliable control channel declared in channel.hpp. Messages are split into
 * numbered packets in the send queue, and each flush sends those that are due, resending each
 * every 100 ms. A P_ACK_V1 of the server's latest packets may go ahead of them. Inbound packets
 * are acknowledged at once and released strictly in packet-id order through a sorted reorder
 * buffer. Wrapper stamps are checked per server session in a four-slot table, where the oldest
 * entry not in use gives way. Per datagram the caller runs build_ack and deliver_in_order, then
 * flush_send_queue, and reset_control_channel starts each negotiation over.
 */
#include "openvpn/channel.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "crypto/random.hpp"

namespace tarnlink::openvpn {

namespace {

SessionId random_session_id() {
  SessionId id{};
  crypto::random_bytes(id);
  return id;
}

// A P_ACK_V1 of ours naming `ids` of server session `remote` under `key_id`.
ControlPacket ack_packet(const ControlChannel& channel, std::uint8_t key_id, const SessionId& remote,
                         std::span<const std::uint32_t> ids) {
  // The ACK's packet_id and payload are left unset; session_id is ours and remote_session_id names
  // the server session being acknowledged.
  ControlPacket ack;
  ack.opcode = kAckV1;
  ack.key_id = key_id;
  ack.session_id = channel.local_session_id();
  ack.acks.assign(ids.begin(), ids.end());
  ack.remote_session_id = remote;
  return ack;
}

// Whether a queued packet goes out now: never sent, or last sent 100 ms or
// more ago.
bool due(const ControlChannel::Outbound& entry, Duration now) {
  // A packet sent at 250 ms is due again from 350 ms on; one with no last_sent goes at once.
  return !entry.last_sent || now - *entry.last_sent >= kResendInterval;
}

}  // namespace

ControlResult<ControlChannel> new_control_channel(const std::optional<std::pair<TlsWrap, StaticKey>>& wrap_key,
                                                  std::optional<Digest> digest, std::int64_t unix_seconds) {
  // A failed wrap mode, such as a tls-crypt key without direction, is returned before any channel
  // exists.
  auto wrap = make_wrap_mode(wrap_key, digest);
  if (!wrap) return std::unexpected(wrap.error());
  ControlChannel channel;
  channel.wrap = std::move(*wrap);
  channel.local_session_id_ = random_session_id();
  // A negative clock clamps to 0; larger values are cut to 32 bits by the unsigned cast.
  channel.wrap_time_ = unix_seconds < 0 ? 0 : static_cast<std::uint32_t>(unix_seconds);
  return channel;
}

void ControlChannel::count_rejection(const ControlError& e) {
  // Each ControlError kind has its own counter; out_of_window is counted only by deliver_in_order,
  // never here.
  switch (e.kind()) {
    case ControlError::Kind::Malformed:
      ++rejected_.malformed;
      break;
    case ControlError::Kind::Authentication:
      ++rejected_.authentication;
      break;
    case ControlError::Kind::UnknownSession:
      ++rejected_.unknown_session;
      break;
    case ControlError::Kind::Crypto:
      ++rejected_.crypto;
      break;
    case ControlError::Kind::Replay:
      ++rejected_.replayed;
      break;
  }
}

bool ControlChannel::is_reset_for_this_session(const ControlPacket& p) const {
  if (p.opcode != kControlHardResetServerV2) return false;
  // A reset carrying ACKs must name our current session id; one without ACKs matches only the
  // server session noted earlier, and none if nothing was noted.
  if (!p.acks.empty()) return p.remote_session_id == local_session_id_;
  return acknowledging_session_ == p.session_id;
}

ControlResult<void> ControlChannel::check_server_replay(Bytes head, Bytes stamp) {
  std::uint32_t packet_id = 0, time = 0;
  SessionId session_id{};
  ByteReader s(stamp), h(head.subspan(1));
  // stamp holds the wrapper packet id, then the time, both big-endian; head is the opcode byte
  // followed by the session id.
  if (!s.u32be(packet_id) || !s.u32be(time) || !h.array(session_id)) return std::unexpected(ControlError::malformed());
  // The opcode sits above the three key-id bits, so shifting right by 3 leaves it.
  const bool hard_reset = head[0] >> 3 == kControlHardResetServerV2;
  auto& table = server_replay_;
  ServerReplayState* own = nullptr;
  const ServerReplayState* in_use = nullptr;
  // One pass finds both this datagram's server session and the one in use; both may be the same
  // entry.
  for (auto& entry : table.sessions) {
    if (!entry) continue;
    if (entry->session_id == session_id) own = &*entry;
    if (remote_session_id_ == entry->session_id) in_use = &*entry;
  }
  // A hard reset of another server session is a restart only if it is no
  // older than what the session in use has shown.
  if (hard_reset && in_use && in_use != own && time < in_use->time) return std::unexpected(ControlError::replay());
  // A new session takes the first free slot, or else evicts the entry with the smallest made stamp
  // that is not the session in use, so the in-use state is never evicted.
  if (!own) {
    std::optional<ServerReplayState>* slot = nullptr;
    for (auto& entry : table.sessions) {
      if (!entry) {
        slot = &entry;
        break;
      }
      if (&*entry != in_use && (!slot || entry->made < (*slot)->made)) slot = &entry;
    }
    // The pre-increment gives each new entry a larger stamp than any before it, so a smaller made
    // means older.
    own = &slot->emplace(ServerReplayState{session_id, time, {}, ++table.made});
  }
  // Widened to 64 bits so the sum cannot wrap; with a newest time of 1000, time 985 passes and 984
  // is refused.
  if (std::uint64_t{time} + kWrapTimeTolerance < own->time) return std::unexpected(ControlError::replay());
  // The id window is consulted only after the time check passes.
  if (!own->ids.accept(packet_id)) return std::unexpected(ControlError::replay());
  // The newest time only moves forward, so a datagram within the tolerance never lowers it.
  own->time = std::max(own->time, time);
  return {};
}

void queue_control_message(ControlChannel& channel, std::uint8_t opcode, std::uint8_t key_id, Bytes payload) {
  std::size_t at = 0;
  // The do-while emits at least one packet, so an empty payload still queues one; 2500 bytes
  // become chunks of 1000, 1000 and 500 with consecutive packet ids.
  do {
    const std::size_t n = std::min(kControlChunk, payload.size() - at);
    ControlPacket p;
    p.opcode = opcode;
    // Only three bits of key id are kept.
    p.key_id = key_id & 7;
    p.session_id = channel.local_session_id_;
    p.packet_id = channel.next_packet_id_++;
    p.payload.assign(payload.begin() + at, payload.begin() + at + n);
    channel.send_queue_.push_back({std::move(p), std::nullopt});
    at += n;
  } while (at < payload.size());
}

// 7,6,5,4 taking 8 becomes 8,7,6,5 (the oldest falls off); taking 5 instead becomes 5,7,6,4, since
// only the ids before it shift back one place.
void LatestAcks::take(std::uint32_t id) {
  const auto end = ids.begin() + static_cast<std::ptrdiff_t>(count);
  auto at = std::find(ids.begin(), end, id);
  if (at == end) {
    if (count < ids.size()) ++count;
    at = ids.begin() + static_cast<std::ptrdiff_t>(count - 1);
  }
  std::move_backward(ids.begin(), at, at + 1);
  ids.front() = id;
}

ControlPacket ControlChannel::latest_ack() const {
  return ack_packet(*this, latest_acks_->key_id, latest_acks_->remote_session_id, latest_acks_->view());
}

ControlResult<std::vector<std::vector<std::uint8_t>>> ControlChannel::flush(Duration now, bool ack_anyway) {
  std::vector<std::vector<std::uint8_t>> out;
  // Reading and clearing together makes each flush see only ACKs sent since the previous one.
  const bool acked = std::exchange(acked_since_flush_, false);
  // Computed before sending, because the loop below updates last_sent.
  const bool ours_due = std::any_of(send_queue_.begin(), send_queue_.end(), [&](const auto& e) { return due(e, now); });
  // The list goes when the tick asks for it, or when a packet of ours is due and no ACK went since
  // the last flush; until a reset is taken nothing is added.
  if (latest_acks_ && (ack_anyway || (ours_due && !acked))) {
    // First, so that a server that waits for it takes our packets behind it.
    auto ack = wrap_control_packet(*this, latest_ack());
    if (!ack) {
      // A wrapping failure empties the queue, so nothing is resent after the error.
      send_queue_.clear();
      return std::unexpected(ack.error());
    }
    out.push_back(std::move(*ack));
  }
  for (auto& entry : send_queue_) {
    if (!due(entry, now)) continue;
    auto datagram = wrap_control_packet(*this, entry.packet);
    if (!datagram) {
      send_queue_.clear();
      return std::unexpected(datagram.error());
    }
    out.push_back(std::move(*datagram));
    // Only packets actually sent get a new time, restarting their 100 ms wait.
    entry.last_sent = now;
  }
  return out;
}

ControlResult<std::vector<std::vector<std::uint8_t>>> flush_send_queue(ControlChannel& channel, Duration now) {
  return channel.flush(now, false);
}

ControlResult<std::vector<std::vector<std::uint8_t>>> flush_on_tick(ControlChannel& channel, Duration now) {
  // Counted up to where no bound reaches.
  if (channel.ticks_since_acked_ <= kAckAgainTicksWhileWaiting) ++channel.ticks_since_acked_;
  // With an empty buffer the list goes on ticks 1 to 3 after the last acknowledged server packet,
  // and with packets waiting on ticks 1 to 10; the tick that raises the count to 4 with an empty
  // buffer adds no ACK.
  const std::uint32_t ticks = channel.reorder_.empty() ? kAckAgainTicks : kAckAgainTicksWhileWaiting;
  return channel.flush(now, channel.ticks_since_acked_ <= ticks);
}

ControlResult<std::vector<std::uint8_t>> build_ack(ControlChannel& channel, const ControlPacket& received) {
  // An ACK must name an id, so a packet without one is refused.
  if (!received.packet_id) return std::unexpected(ControlError::malformed());
  // Set before wrapping, so the next flush does not put a second list right behind this ACK.
  channel.acked_since_flush_ = true;
  auto& latest = channel.latest_acks_;
  // Before acknowledge_again_from, or for another key id or server session, only this packet is
  // named and the tick count is left alone.
  if (!latest || received.key_id != latest->key_id || received.session_id != latest->remote_session_id) {
    const std::uint32_t id = *received.packet_id;
    return wrap_control_packet(channel, ack_packet(channel, received.key_id, received.session_id, {&id, 1}));
  }
  // Joining the list restarts the tick count, so the list goes again on the next few ticks.
  latest->take(*received.packet_id);
  channel.ticks_since_acked_ = 0;
  return wrap_control_packet(channel, channel.latest_ack());
}

void acknowledge_again_from(ControlChannel& channel, const ControlPacket& reset) {
  // Without a packet id the reset is ignored; otherwise the list restarts holding only the reset,
  // under its key id and session.
  if (!reset.packet_id) return;
  LatestAcks& latest = channel.latest_acks_.emplace(LatestAcks{reset.key_id, reset.session_id, {}, 0});
  latest.take(*reset.packet_id);
  channel.ticks_since_acked_ = 0;
}

void drop_acknowledged(ControlChannel& channel, std::uint8_t key_id, const std::vector<std::uint32_t>& ids) {
  // Both key ids are compared on three bits; a queued packet without packet id is matched as id 0.
  std::erase_if(channel.send_queue_, [&](const ControlChannel::Outbound& e) {
    return e.packet.key_id == (key_id & 7) &&
           std::find(ids.begin(), ids.end(), e.packet.packet_id.value_or(0)) != ids.end();
  });
}

std::vector<ControlPacket> deliver_in_order(ControlChannel& channel, ControlPacket received) {
  std::vector<ControlPacket> out;
  // A packet without id cannot be ordered and is dropped uncounted.
  if (!received.packet_id) return out;
  const std::uint32_t id = *received.packet_id;
  // Late packets of an earlier negotiation's key id are never delivered.
  if (received.key_id != channel.key_id_) {
    ++channel.rejected_.out_of_window;
    return out;
  }
  const auto& server = channel.remote_session_id_;
  if (server && received.session_id != *server) {
    ++channel.rejected_.unknown_session;
    return out;
  }
  // Below the expected id means already delivered; it is dropped uncounted.
  if (id < channel.expected_packet_id_) return out;  // a duplicate or an old packet
  if (!server && id != channel.expected_packet_id_) {
    ++channel.rejected_.out_of_window;
    return out;
  }
  // Unsigned difference: with 10 expected, ids 10 to 73 are kept and 74 is refused.
  if (id - channel.expected_packet_id_ >= kReorderWindow) {
    ++channel.rejected_.out_of_window;
    return out;
  }
  // The buffer stays sorted by id, so a binary search finds the slot and an equal id would sit
  // exactly there.
  const auto at = std::lower_bound(channel.reorder_.begin(), channel.reorder_.end(), id,
                                   [](const ControlPacket& p, std::uint32_t v) { return *p.packet_id < v; });
  if (at != channel.reorder_.end() && *at->packet_id == id) return out;  // already waiting
  channel.reorder_.insert(at, std::move(received));

  // Releases the run of consecutive ids at the front: expecting 5 with 5, 6 and 8 buffered
  // delivers 5 and 6, keeps 8 and expects 7.
  auto next = channel.reorder_.begin();
  while (next != channel.reorder_.end() && *next->packet_id == channel.expected_packet_id_) {
    out.push_back(std::move(*next));
    ++next;
    ++channel.expected_packet_id_;
  }
  // Erasing once after the loop keeps the iterator valid while packets are moved out.
  channel.reorder_.erase(channel.reorder_.begin(), next);
  return out;
}

void reset_control_channel(ControlChannel& channel, bool new_session, std::uint8_t key_id) {
  // Only a new session drops the server identity and replay state; a renegotiation keeps them.
  if (new_session) {
    channel.local_session_id_ = random_session_id();
    channel.remote_session_id_.reset();
    channel.acknowledging_session_.reset();
    channel.server_replay_ = {};
    // Wrapper packet ids restart at 1, as in a new channel.
    channel.wrap_packet_id_ = 1;
  }
  channel.send_queue_.clear();
  channel.reorder_.clear();
  channel.latest_acks_.reset();
  channel.ticks_since_acked_ = 0;
  channel.acked_since_flush_ = false;
  // Both directions number from 0 again under the new key id.
  channel.next_packet_id_ = 0;
  channel.expected_packet_id_ = 0;
  channel.key_id_ = key_id & 7;
}

}  // namespace tarnlink::openvpn
