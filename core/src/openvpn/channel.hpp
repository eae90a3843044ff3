// The reliable OpenVPN control channel: numbers outbound control packets,
// keeps them until the server acknowledges them and re-sends them every
// 100 ms meanwhile, acknowledges every inbound packet, and hands inbound
// packets on strictly in packet-id order. It also owns the protection state
// that packet.hpp's wrapping reads.
//
// Acknowledgements and in-order delivery belong to one key id at a time
// (the negotiation's, set at each reset): a late ACK or retransmission of
// another key id neither acknowledges nor takes the place of a packet of the
// current one. Packets far ahead of the next expected one are not kept, so
// no sender can make the channel hold more than a window of packets.
//
// No I/O and no clock of its own: the caller passes the monotonic time.
// Not thread-safe; it lives inside a session that its caller guards.
//
// Per received control datagram the session calls, in this order:
// `unwrap_control_datagram` (packet.hpp; applies the ACKs it carries; a
// refusal is counted in `rejected()` and the datagram dropped), then, unless
// it is a P_ACK_V1, `build_ack` and `deliver_in_order`, and at the end
// `flush_send_queue`. It calls `accept_server_session` itself when it accepts
// the server's hard reset, `acknowledge_again_from` when it accepts a
// server's reset (hard or soft), and resets the channel under the
// negotiation's key id whenever one starts.
//
// Every acknowledgement travels in a P_ACK_V1 of its own, never in a
// P_CONTROL_V1, and one that is lost is made good by sending it again.
// From the server's reset on, every P_ACK_V1 of the reset's session and key
// id names the server's last few packets (the latest first), not only the
// one just received; and that list goes again ahead of every flush that
// sends a packet of ours (unless an ACK went out since the previous flush),
// and on the timer's next few ticks after each server packet it names, more
// of them while later packets wait for a missing one. A server may keep
// nothing of a client until the acknowledgement of its reset reaches it
// (openvpn 2.6 answers a hard reset without making a session) and drop our
// packets meanwhile; one installs a renegotiated key only once its last
// packet, the key-method-2 reply, is acknowledged, and nothing of ours may
// be due then; and one that waits for its packets to be acknowledged before
// it goes on re-sends them only after ever longer pauses, yet sends a
// missing one sooner once later ones are acknowledged. Without this, one
// lost ACK stalls the negotiation for good in the first case, cuts off
// outbound data under the new key in the second, and a few cost the
// negotiation its time in the third. The ticks are bounded: a server that
// falls silent gets no more than a few lists after its last packet.
//
// Fallible steps return `ControlResult<T>`, a `std::expected` over a
// `ControlError` kind (packet.hpp); nothing here builds an `Error` chain.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "crypto/replay.hpp"
#include "openvpn/packet.hpp"

namespace tarnlink::openvpn {

inline constexpr std::size_t kControlChunk = 1000;
inline constexpr std::chrono::milliseconds kResendInterval{100};
// Inbound packets are kept for later delivery only while their id is less
// than this far ahead of the next expected one.
inline constexpr std::uint32_t kReorderWindow = 64;
// How many of the server's latest packets each P_ACK_V1 names.
inline constexpr std::size_t kAcksSentAgain = 4;
// On how many timer ticks after the server's latest packet its list goes
// again; more while later packets wait in the reorder buffer for a missing
// one (about 2 s at the pump's 200 ms, when openvpn re-sends on its own).
inline constexpr std::uint32_t kAckAgainTicks = 3;
inline constexpr std::uint32_t kAckAgainTicksWhileWaiting = 10;
// tls-auth and tls-crypt replay protection: wrapper packet ids are
// accepted once each and less than this far behind the highest one seen
// from the server session.
inline constexpr std::uint64_t kWrapReplayWindow = 64;
// A wrapper time this much older than the newest one the server session
// has shown is too old. (A server keeps one time for a session or moves it
// forward; the tolerance only covers reordering across a step.)
inline constexpr std::uint32_t kWrapTimeTolerance = 15;

// Control datagrams refused on arrival, by reason. They are dropped and
// never end the session.
struct RejectedCounters {
  std::uint64_t malformed = 0;
  std::uint64_t authentication = 0;
  // ACKs of another client session; packets of a server session other
  // than the accepted one, and before one is accepted anything but its
  // hard reset for this client session (and ACKs).
  std::uint64_t unknown_session = 0;
  std::uint64_t crypto = 0;
  // Inbound packets not kept: too far ahead, of another key id, or ahead
  // of the next expected one before a server session is accepted.
  std::uint64_t out_of_window = 0;
  // Authentic datagrams refused as replays or as too old.
  std::uint64_t replayed = 0;
};

// What one server session's datagrams have shown so far in tls-auth and
// tls-crypt modes: the newest wrapper time and the wrapper packet ids.
struct ServerReplayState {
  SessionId session_id{};
  std::uint32_t time = 0;
  crypto::ReplayWindow<kWrapReplayWindow> ids;
  // When it was made; the oldest makes room for a new one.
  std::uint64_t made = 0;
};

// The server's latest packets of one session and key id that were
// acknowledged, the latest first, each once.
struct LatestAcks {
  std::uint8_t key_id = 0;
  SessionId remote_session_id{};
  std::array<std::uint32_t, kAcksSentAgain> ids{};
  std::size_t count = 0;

  // Puts `id` first: moved from where it was, or in place of the oldest.
  void take(std::uint32_t id);
  std::span<const std::uint32_t> view() const { return {ids.data(), count}; }
};

// The replay state of the server session in use (`remote_session_id()`) and
// of the few others whose authentic datagrams came last, so that no sender
// can make the channel keep more.
inline constexpr std::size_t kServerReplaySessions = 4;
struct ServerReplayTable {
  std::array<std::optional<ServerReplayState>, kServerReplaySessions> sessions;
  std::uint64_t made = 0;
};

// The queues, packet ids, key id and session ids, the protection state
// (wrapper packet id and time, the servers' replay state) and the refusal
// counters change only through the members below and the channel's own
// functions; everyone else reads them through the accessors.
class ControlChannel {
 public:
  struct Outbound {
    ControlPacket packet;
    std::optional<Duration> last_sent;
  };

  // The keyed tls-auth or tls-crypt protection, fixed at creation; its
  // cipher contexts change as packet.hpp's wrapping runs them.
  WrapMode wrap;

  const std::vector<Outbound>& send_queue() const { return send_queue_; }  // oldest first
  const std::vector<ControlPacket>& reorder() const { return reorder_; }   // sorted by packet id
  std::uint32_t next_packet_id() const { return next_packet_id_; }
  std::uint32_t expected_packet_id() const { return expected_packet_id_; }
  // The key id whose packets are acknowledged and delivered now.
  std::uint8_t key_id() const { return key_id_; }
  // This client's session id, random, new with each new session.
  const SessionId& local_session_id() const { return local_session_id_; }
  // The server session in use, once its hard reset is accepted.
  const std::optional<SessionId>& remote_session_id() const { return remote_session_id_; }
  // Whether `p` is a server's hard reset for this client session: one that
  // acknowledges a packet of ours, or one from the server session that last
  // did so before any was accepted (a server may send its hard reset again
  // without the acknowledgement, or acknowledge in a P_ACK_V1 of its own).
  // A hard reset of an earlier connection acknowledges another client
  // session, or nothing.
  bool is_reset_for_this_session(const ControlPacket& p) const;
  const RejectedCounters& rejected() const { return rejected_; }
  // The wrapper packet id and time the next wrapped datagram carries.
  std::uint32_t wrap_packet_id() const { return wrap_packet_id_; }
  std::uint32_t wrap_time() const { return wrap_time_; }

  // Counts a datagram refused on arrival under its reason.
  void count_rejection(const ControlError& e);
  // Takes `id` as the server session in use: from now on only its
  // datagrams count.
  void accept_server_session(const SessionId& id) { remote_session_id_ = id; }
  // Notes that server session `id` acknowledged a packet of this client
  // session; kept only while no server session is accepted.
  void note_acknowledgement_from(const SessionId& id) {
    if (!remote_session_id_) acknowledging_session_ = id;
  }
  // Moves on to the next wrapper packet id once a datagram carries this one.
  void advance_wrap_packet_id() { ++wrap_packet_id_; }
  // Checks the wrapper's packet id and time (`stamp`, 8 bytes) of an
  // authentic datagram whose first byte and session id are `head` against
  // what its server session has shown, and records them when it is new.
  // Datagrams of other sessions than the one in use are recorded too and
  // left to the session checks that follow. Replay when refused, Malformed
  // when `head` or `stamp` is short.
  ControlResult<void> check_server_replay(Bytes head, Bytes stamp);

 private:
  // The queued packets due at `now`, behind the P_ACK_V1 of the server's
  // latest packets when `ack_anyway` or when one of ours goes and no ACK
  // went since the last flush.
  ControlResult<std::vector<std::vector<std::uint8_t>>> flush(Duration now, bool ack_anyway);
  // That P_ACK_V1; `latest_acks_` is set.
  ControlPacket latest_ack() const;

  friend ControlResult<ControlChannel> new_control_channel(const std::optional<std::pair<TlsWrap, StaticKey>>&,
                                                           std::optional<Digest>, std::int64_t);
  friend void queue_control_message(ControlChannel&, std::uint8_t, std::uint8_t, Bytes);
  friend ControlResult<std::vector<std::vector<std::uint8_t>>> flush_send_queue(ControlChannel&, Duration);
  friend ControlResult<std::vector<std::vector<std::uint8_t>>> flush_on_tick(ControlChannel&, Duration);
  friend void drop_acknowledged(ControlChannel&, std::uint8_t, const std::vector<std::uint32_t>&);
  friend std::vector<ControlPacket> deliver_in_order(ControlChannel&, ControlPacket);
  friend void reset_control_channel(ControlChannel&, bool, std::uint8_t);
  friend ControlResult<std::vector<std::uint8_t>> build_ack(ControlChannel&, const ControlPacket&);
  friend void acknowledge_again_from(ControlChannel&, const ControlPacket&);
  // Tests make datagrams of chosen session ids, wrapper times and packet
  // ids through it; only tests define it.
  friend struct ControlChannelTestAccess;

  std::vector<Outbound> send_queue_;
  std::vector<ControlPacket> reorder_;
  std::uint32_t next_packet_id_ = 0;
  std::uint32_t expected_packet_id_ = 0;
  std::uint8_t key_id_ = 0;
  SessionId local_session_id_{};
  std::optional<SessionId> remote_session_id_;
  std::optional<SessionId> acknowledging_session_;
  // From the server's reset on, the server's latest packets of the reset's
  // session and key id; timer ticks since one joined them (saturating); and
  // whether an ACK went out since the last flush.
  std::optional<LatestAcks> latest_acks_;
  std::uint32_t ticks_since_acked_ = 0;
  bool acked_since_flush_ = false;
  std::uint32_t wrap_packet_id_ = 1;
  std::uint32_t wrap_time_ = 0;
  ServerReplayTable server_replay_;
  RejectedCounters rejected_;
};

// A new channel with a random local session id. `wrap_key` and `digest` are
// the profile's; `unix_seconds` is the wall-clock time now (it becomes the
// wrapper time of every datagram). Fails with Malformed for a tls-crypt key
// without key direction.
ControlResult<ControlChannel> new_control_channel(const std::optional<std::pair<TlsWrap, StaticKey>>& wrap_key,
                                                  std::optional<Digest> digest, std::int64_t unix_seconds);

// Queues `payload` as packets of at most 1000 bytes (an empty payload makes
// one empty packet). Nothing is sent until the next flush.
void queue_control_message(ControlChannel& channel, std::uint8_t opcode, std::uint8_t key_id, Bytes payload);

// The datagrams due now: every queued packet never sent, or last sent
// 100 ms or more ago. When any goes out and no ACK did since the last
// flush, a fresh P_ACK_V1 naming the server's latest packets comes first
// (`acknowledge_again_from`). A wrapping failure empties the queue and is
// returned.
ControlResult<std::vector<std::vector<std::uint8_t>>> flush_send_queue(ControlChannel& channel, Duration now);

// The flush of one timer tick: as `flush_send_queue`, and the P_ACK_V1 of
// the server's latest packets comes first also, though nothing of ours is
// due, on the first kAckAgainTicks ticks after a server packet joined it
// (kAckAgainTicksWhileWaiting while packets wait in the reorder buffer).
// Each call counts one tick.
ControlResult<std::vector<std::vector<std::uint8_t>>> flush_on_tick(ControlChannel& channel, Duration now);

// A P_ACK_V1 datagram for `received`. Malformed when it has no packet id.
// Once the server's reset is taken (`acknowledge_again_from`), a packet of
// its session and key id joins the server's latest packets, and the
// P_ACK_V1 names them all, the latest first; any other names `received`
// alone.
ControlResult<std::vector<std::uint8_t>> build_ack(ControlChannel& channel, const ControlPacket& received);

// Removes the queued packets of `key_id` whose ids are listed.
void drop_acknowledged(ControlChannel& channel, std::uint8_t key_id, const std::vector<std::uint32_t>& ids);

// Takes a received packet and answers the packets now in sequence, in
// packet-id order (possibly none). Duplicates, old packets, packets of
// another key id and packets beyond the window are dropped. Only packets of
// the accepted server session wait: until one is accepted nothing waits and
// only the next expected packet (the server's hard reset) passes; after,
// packets of any other session are dropped and counted.
std::vector<ControlPacket> deliver_in_order(ControlChannel& channel, ControlPacket received);

// From `reset`, the server's reset (hard or soft) that the session took, on
// until the channel is reset: the packets of the reset's session and key id
// that `build_ack` acknowledges are kept, the last kAcksSentAgain of them,
// the latest first (at first the reset alone), and every P_ACK_V1 of that
// session and key names them; they go again as `flush_send_queue` and
// `flush_on_tick` say. `reset` carries a packet id.
void acknowledge_again_from(ControlChannel& channel, const ControlPacket& reset);

// Starts over for a negotiation under `key_id`: empty queues, packet ids 0
// both ways, nothing acknowledged again. With `new_session` also a new
// local session id, no remote session id nor note of one that acknowledged
// us, no server replay state, and wrapper packet id 1.
void reset_control_channel(ControlChannel& channel, bool new_session, std::uint8_t key_id);

}  // namespace tarnlink::openvpn
