// OpenVPN control datagrams as a sender on the network can make them. The
// first byte chooses the protection (plain, tls-auth with any digest and key
// direction, tls-crypt) of a client channel `ours` and of its peer; then a
// series of steps:
//   0  a raw datagram of any length, unwrapped by `ours`, acknowledged and
//      delivered as the session engine does (a reset delivered starts the
//      list of the server's latest packets);
//   1  a packet the peer wraps (so the fuzzer reaches the parser behind the
//      HMAC), which `ours` must read back as it was written unless it is
//      refused for its session ids, and, wrapped, refuse as a replay when
//      it comes again; read back, it is acknowledged and delivered as in 0,
//      and the peer reads the ACK: the packet first, at most four, each
//      once;
//   2  a message of ours queued and flushed, or flushed as on a timer
//      tick, with time passing.
// Whatever parses must write back to the same bytes, and the reorder buffer
// must stay sorted, free of duplicates, inside its window and hold packets
// of the accepted server session only.
#include <algorithm>
#include <chrono>

#include "fuzz_support.hpp"
#include "openvpn/channel.hpp"
#include "openvpn/packet.hpp"

namespace ovpn = tarnlink::openvpn;
using tarnlink::Bytes;

namespace {

std::optional<std::pair<ovpn::TlsWrap, ovpn::StaticKey>> key_for(uint8_t mode, std::optional<uint8_t> direction) {
  if (mode == 0) return std::nullopt;
  ovpn::StaticKey k;
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i * 7 + 3);
  k.direction = direction;
  return std::pair{mode == 1 ? ovpn::TlsWrap::Auth : ovpn::TlsWrap::Crypt, k};
}

void check_round_trip(Bytes data) {
  const auto p = ovpn::parse_control_packet(data);
  if (!p) return;
  FUZZ_CHECK(data.size() >= 10, "a parsed packet has its header and ACK count");
  const auto body = ovpn::serialize_control_packet(*p);
  const size_t n = p->opcode == ovpn::kAckV1 ? 1 + 4 * p->acks.size() + 8 : data.size() - 9;
  FUZZ_CHECK(body.size() == n && std::equal(body.begin(), body.end(), data.begin() + 9), "writes back the same body");
}

void check_reorder(const ovpn::ControlChannel& c) {
  FUZZ_CHECK(c.reorder().size() < ovpn::kReorderWindow, "reorder buffer within its window");
  for (size_t i = 0; i < c.reorder().size(); ++i) {
    const uint32_t id = *c.reorder()[i].packet_id;
    FUZZ_CHECK(id > c.expected_packet_id() && id - c.expected_packet_id() < ovpn::kReorderWindow,
               "waiting id in window");
    if (i > 0) FUZZ_CHECK(*c.reorder()[i - 1].packet_id < id, "reorder sorted without duplicates");
    FUZZ_CHECK(c.remote_session_id() && c.reorder()[i].session_id == *c.remote_session_id(),
               "only the accepted server session's packets wait");
  }
}

// Acknowledges and delivers `packet` as the session engine does: a reset
// delivered starts the list of the server's latest packets. The peer reads
// an ACK of its own session.
void take(ovpn::ControlChannel& ours, ovpn::ControlChannel& peer, ovpn::ControlPacket packet) {
  const auto ack = ovpn::build_ack(ours, packet);
  FUZZ_CHECK(ack.has_value(), "a packet with an id can be acknowledged");
  if (packet.session_id == peer.local_session_id()) {
    const auto read = ovpn::unwrap_control_datagram(peer, *ack);
    FUZZ_CHECK(read && !read->acks.empty() && read->acks.size() <= ovpn::kAcksSentAgain &&
                   read->acks.front() == *packet.packet_id && read->key_id == packet.key_id,
               "an ACK names the packet first, and at most four");
    auto ids = read->acks;
    std::sort(ids.begin(), ids.end());
    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end(), "an ACK names each packet once");
  }
  for (const auto& delivered : ovpn::deliver_in_order(ours, std::move(packet))) {
    if (delivered.opcode == ovpn::kControlHardResetServerV2 || delivered.opcode == ovpn::kControlSoftResetV1)
      ovpn::acknowledge_again_from(ours, delivered);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  const uint8_t setup = parts.byte();
  const uint8_t mode = setup % 3;
  // Key direction 0, 1 or none (tls-crypt always has one); the peer's is the other.
  std::optional<uint8_t> direction;
  if ((setup / 3) % 3 < 2) direction = (setup / 3) % 3;
  if (mode == 2 && !direction) direction = 1;
  const std::optional<uint8_t> peer_direction = direction ? std::optional<uint8_t>(1 - *direction) : std::nullopt;
  const std::optional<ovpn::Digest> digest =
      (setup / 9) % 6 == 5 ? std::nullopt : std::optional(static_cast<ovpn::Digest>((setup / 9) % 6));
  auto ours_r = ovpn::new_control_channel(key_for(mode, direction), digest, 0x65000000);
  auto peer_r = ovpn::new_control_channel(key_for(mode, peer_direction), digest, 0x65000000);
  FUZZ_CHECK(ours_r && peer_r, "channels are made");
  ovpn::ControlChannel ours = std::move(*ours_r), peer = std::move(*peer_r);
  ours.accept_server_session(peer.local_session_id());
  tarnlink::Duration now{};

  for (int step = 0; step < 64 && !parts.empty(); ++step) {
    const uint8_t kind = parts.byte() % 3;
    const Bytes piece = parts.piece();
    if (kind == 0) {
      check_round_trip(piece);
      auto packet = ovpn::unwrap_control_datagram(ours, piece);
      if (packet && packet->opcode != ovpn::kAckV1) take(ours, peer, std::move(*packet));
    } else if (kind == 1) {
      auto inner = ovpn::parse_control_packet(piece);
      if (!inner) continue;
      inner->session_id = peer.local_session_id();
      const auto datagram = ovpn::wrap_control_packet(peer, *inner);
      FUZZ_CHECK(datagram.has_value(), "the peer wraps any parsed packet");
      const auto back = ovpn::unwrap_control_datagram(ours, *datagram);
      if (back) {
        FUZZ_CHECK(*back == *inner, "reads back what the peer wrote");
        if (back->opcode != ovpn::kAckV1) take(ours, peer, *back);
      } else {
        FUZZ_CHECK(back.error().kind() == ovpn::ControlError::Kind::UnknownSession, "refused only for its session");
      }
      if (mode != 0) {
        const auto again = ovpn::unwrap_control_datagram(ours, *datagram);
        FUZZ_CHECK(!again && again.error().kind() == ovpn::ControlError::Kind::Replay, "taken once only");
      }
    } else {
      ovpn::queue_control_message(ours, ovpn::kControlV1, 0, piece);
      now += std::chrono::milliseconds(piece.empty() ? 0 : piece[0]);
      const auto flushed = piece.size() % 2 ? ovpn::flush_on_tick(ours, now) : ovpn::flush_send_queue(ours, now);
      FUZZ_CHECK(flushed.has_value(), "flushing never fails with good keys");
    }
    check_reorder(ours);
  }
  return 0;
}
