// The reliable control channel on a fake clock: chunking, resends, ACKs,
// in-order delivery, duplicates, the reorder bound and resets.
#include <gtest/gtest.h>

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control_support.hpp"
#include "openvpn/channel.hpp"

namespace tarnlink::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::counting_key;
using testing::fixed_channel;

ControlPacket inbound(std::uint32_t id, std::uint8_t key_id = 0) {
  ControlPacket p;
  p.opcode = kControlV1;
  p.key_id = key_id;
  p.session_id = {9, 9, 9, 9, 9, 9, 9, 9};
  p.packet_id = id;
  p.payload = {static_cast<std::uint8_t>(id)};
  return p;
}

std::vector<std::uint32_t> ids(const std::vector<ControlPacket>& packets) {
  std::vector<std::uint32_t> out;
  for (const auto& p : packets) out.push_back(p.packet_id.value_or(~0u));
  return out;
}

std::vector<std::uint32_t> sent_ids(const std::vector<std::vector<std::uint8_t>>& datagrams) {
  std::vector<std::uint32_t> out;
  for (const auto& d : datagrams) out.push_back(parse_control_packet(d)->packet_id.value_or(~0u));
  return out;
}

TEST(ControlChannel, NewChannelState) {
  const auto a = *new_control_channel(std::nullopt, std::nullopt, 0x1'2345'6789);
  const auto b = *new_control_channel(std::nullopt, std::nullopt, -5);
  EXPECT_NE(a.local_session_id(), b.local_session_id());
  EXPECT_EQ(a.wrap_time(), 0x2345'6789u);  // truncated to 32 bits
  EXPECT_EQ(b.wrap_time(), 0u);
  EXPECT_EQ(a.wrap_packet_id(), 1u);
  EXPECT_EQ(a.next_packet_id(), 0u);
  EXPECT_FALSE(a.remote_session_id().has_value());
}

TEST(ControlChannel, QueuesChunksOf1000Bytes) {
  auto channel = fixed_channel(std::nullopt);
  ControlChannelTestAccess::set_next_packet_id(channel, 5);
  queue_control_message(channel, kControlV1, 3, std::vector<std::uint8_t>(2500, 7));
  ASSERT_EQ(channel.send_queue().size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = channel.send_queue()[i].packet;
    EXPECT_EQ(p.packet_id, 5 + i);
    EXPECT_EQ(p.payload.size(), sizes[i]);
    EXPECT_EQ(p.key_id, 3);
    EXPECT_EQ(p.session_id, channel.local_session_id());
    EXPECT_TRUE(p.acks.empty());
    EXPECT_FALSE(channel.send_queue()[i].last_sent.has_value());
  }
  EXPECT_EQ(channel.next_packet_id(), 8u);

  queue_control_message(channel, kControlHardResetClientV2, 0, {});
  ASSERT_EQ(channel.send_queue().size(), 4u);
  EXPECT_TRUE(channel.send_queue().back().packet.payload.empty());
  EXPECT_EQ(channel.send_queue().back().packet.packet_id, 8u);
}

TEST(ControlChannel, ResendsEvery100msUntilAcknowledged) {
  auto channel = fixed_channel(std::pair{TlsWrap::Auth, counting_key(1)});
  queue_control_message(channel, kControlV1, 0, std::vector<std::uint8_t>(2500, 7));
  const Duration t0 = 5s;
  auto first = *flush_send_queue(channel, t0);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(flush_send_queue(channel, t0 + 99ms)->empty());
  // Each transmission is wrapped afresh, under a new wrapper packet id.
  const auto again = *flush_send_queue(channel, t0 + 100ms);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[0], first[0]);
  EXPECT_EQ(channel.wrap_packet_id(), 7u);

  drop_acknowledged(channel, 0, {1});
  const auto rest = *flush_send_queue(channel, t0 + 250ms);
  ASSERT_EQ(rest.size(), 2u);
  // Unknown ids are ignored; the remaining packets keep going out.
  drop_acknowledged(channel, 0, {42});
  EXPECT_EQ(flush_send_queue(channel, t0 + 400ms)->size(), 2u);
}

TEST(ControlChannel, AcknowledgedPacketLeavesTheResendCycle) {
  auto channel = fixed_channel(std::nullopt);
  ControlChannelTestAccess::set_next_packet_id(channel, 5);
  queue_control_message(channel, kControlV1, 0, std::vector<std::uint8_t>(2500, 7));
  ASSERT_EQ(sent_ids(*flush_send_queue(channel, 0ms)), (std::vector<std::uint32_t>{5, 6, 7}));
  drop_acknowledged(channel, 0, {6});
  EXPECT_EQ(sent_ids(*flush_send_queue(channel, 100ms)), (std::vector<std::uint32_t>{5, 7}));
  EXPECT_EQ(sent_ids(*flush_send_queue(channel, 200ms)), (std::vector<std::uint32_t>{5, 7}));
}

TEST(ControlChannel, WrappingFailureEmptiesTheQueue) {
  auto channel = fixed_channel(std::pair{TlsWrap::Crypt, counting_key(1)});
  // A cipher that cannot run (an unkeyed one) stands in for a failing library.
  std::get<WrapMode::TlsCrypt>(channel.wrap.mode).out_cipher = crypto::AesCipher();
  queue_control_message(channel, kControlV1, 0, std::vector<std::uint8_t>(1500, 7));
  const auto r = flush_send_queue(channel, 0ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ControlError::Kind::Crypto);
  EXPECT_EQ(r.error().text(), "cannot apply AES-CTR");
  EXPECT_TRUE(channel.send_queue().empty());
  EXPECT_EQ(channel.wrap_packet_id(), 1u);
}

TEST(ControlChannel, BuildsOneAckPerReceivedPacket) {
  auto channel = fixed_channel(std::nullopt);
  auto received = inbound(17, 5);
  const auto datagram = build_ack(channel, received);
  ASSERT_TRUE(datagram.has_value());
  const auto ack = parse_control_packet(*datagram);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->opcode, kAckV1);
  EXPECT_EQ(ack->key_id, 5);
  EXPECT_EQ(ack->session_id, channel.local_session_id());
  EXPECT_EQ(ack->acks, std::vector<std::uint32_t>{17});
  EXPECT_EQ(ack->remote_session_id, received.session_id);

  received.packet_id.reset();
  EXPECT_EQ(build_ack(channel, received).error().kind(), ControlError::Kind::Malformed);
}

// The P_ACK_V1 in `datagram` (plain), its key id and the ids it names.
std::pair<std::uint8_t, std::vector<std::uint32_t>> acked(const std::vector<std::uint8_t>& datagram) {
  const auto ack = parse_control_packet(datagram);
  EXPECT_TRUE(ack && ack->opcode == kAckV1);
  if (!ack || ack->opcode != kAckV1) return {};
  return {ack->key_id, ack->acks};
}

// A channel negotiating under `key_id` whose server session sent its reset
// (packet 0), taken as the session engine takes it.
ControlChannel after_reset(std::uint8_t key_id) {
  auto channel = fixed_channel(std::nullopt);
  reset_control_channel(channel, false, key_id);
  auto reset = inbound(0, key_id);
  reset.opcode = kControlSoftResetV1;
  channel.accept_server_session(reset.session_id);
  EXPECT_EQ(acked(*build_ack(channel, reset)).second, std::vector<std::uint32_t>{0});
  EXPECT_EQ(deliver_in_order(channel, reset).size(), 1u);
  acknowledge_again_from(channel, reset);
  return channel;
}

// Once the server's reset is taken, every P_ACK_V1 of its session and key
// id names the latest four packets received, the latest first, each once
// (a packet sent again moves to the front). A packet of another key id (an
// old key's retransmission in a renegotiation) or of another server session
// is acknowledged alone under its own key id and session, and never joins
// the list.
TEST(ControlChannel, AcksOfTheResetsSessionAndKeyNameItsLatestPackets) {
  auto channel = after_reset(1);
  struct Step {
    ControlPacket received;
    std::uint8_t key_id;
    std::vector<std::uint32_t> named;
  };
  auto other_session = inbound(8, 1);
  other_session.session_id = {7, 7, 7, 7, 7, 7, 7, 7};
  const Step steps[] = {
      {inbound(1, 1), 1, {1, 0}},
      {inbound(2, 1), 1, {2, 1, 0}},
      {inbound(2, 1), 1, {2, 1, 0}},  // received twice
      {inbound(3, 1), 1, {3, 2, 1, 0}},
      {inbound(7, 0), 0, {7}},  // the old key's packet 7
      {other_session, 1, {8}},
      {inbound(4, 1), 1, {4, 3, 2, 1}},
      {inbound(2, 1), 1, {2, 4, 3, 1}},
      {inbound(5, 1), 1, {5, 2, 4, 3}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("packet {} of key id {}", *step.received.packet_id, step.received.key_id));
    const auto datagram = build_ack(channel, step.received);
    ASSERT_TRUE(datagram.has_value());
    const auto ack = parse_control_packet(*datagram);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->key_id, step.key_id);
    EXPECT_EQ(ack->acks, step.named);
    EXPECT_EQ(ack->remote_session_id, step.received.session_id);
    deliver_in_order(channel, step.received);
  }
}

// The list goes again ahead of a flush that sends a packet of ours unless
// an ACK went out since the previous flush, and on the timer's ticks: the
// first kAckAgainTicks after a server packet joined it, or the first
// kAckAgainTicksWhileWaiting while a later packet waits for a missing one;
// never on a flush where nothing of ours is due, after those ticks, nor
// after the channel is reset.
TEST(ControlChannel, TheLatestPacketsGoAgainOnlyWhereARuleSaysSo) {
  // How many of `ticks` ticks, 200 ms apart from `from`, send an ACK; each
  // sends at most one, first, naming the list.
  const auto acks_on_ticks = [](ControlChannel& channel, int ticks, Duration& from,
                                const std::vector<std::uint32_t>& named) {
    int acks = 0;
    for (int i = 0; i < ticks; ++i) {
      from += 200ms;
      const auto sent = flush_on_tick(channel, from);
      EXPECT_TRUE(sent.has_value());
      if (!sent || sent->empty() || parse_control_packet(sent->front())->opcode != kAckV1) continue;
      ++acks;
      EXPECT_EQ(acked(sent->front()), std::pair(std::uint8_t{2}, named));
    }
    return acks;
  };
  auto channel = after_reset(2);
  Duration now = 1s;
  EXPECT_TRUE(flush_send_queue(channel, now)->empty());
  EXPECT_EQ(acks_on_ticks(channel, 20, now, {0}), static_cast<int>(kAckAgainTicks));

  ASSERT_TRUE(build_ack(channel, inbound(1, 2)).has_value());
  deliver_in_order(channel, inbound(1, 2));
  EXPECT_TRUE(flush_send_queue(channel, now)->empty());
  EXPECT_EQ(acks_on_ticks(channel, 20, now, {1, 0}), static_cast<int>(kAckAgainTicks));

  // Packet 2 is missing: 3 waits.
  ASSERT_TRUE(build_ack(channel, inbound(3, 2)).has_value());
  deliver_in_order(channel, inbound(3, 2));
  ASSERT_EQ(channel.reorder().size(), 1u);
  EXPECT_EQ(acks_on_ticks(channel, 20, now, {3, 1, 0}), static_cast<int>(kAckAgainTicksWhileWaiting));

  // A packet of ours: the list goes ahead of it, unless an ACK just went.
  queue_control_message(channel, kControlV1, 2, std::vector<std::uint8_t>(10, 7));
  ASSERT_TRUE(build_ack(channel, inbound(3, 2)).has_value());
  auto sent = flush_send_queue(channel, now);
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(parse_control_packet(sent->front())->opcode, kControlV1);
  now += 100ms;
  sent = flush_send_queue(channel, now);
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ(acked(sent->front()), std::pair(std::uint8_t{2}, std::vector<std::uint32_t>{3, 1, 0}));
  // On a tick that sends the list anyway, it goes once.
  now += 100ms;
  sent = flush_on_tick(channel, now);
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ(parse_control_packet((*sent)[1])->opcode, kControlV1);

  for (bool new_session : {false, true}) {
    SCOPED_TRACE(new_session ? "new session" : "same session");
    auto fresh = after_reset(2);
    ASSERT_TRUE(build_ack(fresh, inbound(1, 2)).has_value());
    reset_control_channel(fresh, new_session, 2);
    EXPECT_TRUE(flush_on_tick(fresh, now)->empty());
    queue_control_message(fresh, kControlHardResetClientV2, 2, {});
    sent = flush_on_tick(fresh, now + 200ms);
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(parse_control_packet(sent->front())->opcode, kControlHardResetClientV2);
  }
}

TEST(ControlChannel, DeliversInPacketIdOrder) {
  auto channel = fixed_channel(std::nullopt);
  channel.accept_server_session(inbound(0).session_id);
  EXPECT_TRUE(deliver_in_order(channel, inbound(2)).empty());
  EXPECT_EQ(ids(deliver_in_order(channel, inbound(0))), std::vector<std::uint32_t>{0});
  EXPECT_EQ(ids(deliver_in_order(channel, inbound(1))), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(channel.expected_packet_id(), 3u);
  EXPECT_TRUE(channel.reorder().empty());
  // Old packets and duplicates are dropped.
  EXPECT_TRUE(deliver_in_order(channel, inbound(0)).empty());
  EXPECT_TRUE(deliver_in_order(channel, inbound(2)).empty());
  EXPECT_EQ(ids(deliver_in_order(channel, inbound(3))), std::vector<std::uint32_t>{3});
}

TEST(ControlChannel, ReorderBufferIsBounded) {
  auto channel = fixed_channel(std::nullopt);
  channel.accept_server_session(inbound(0).session_id);
  // Beyond the window: not kept.
  EXPECT_TRUE(deliver_in_order(channel, inbound(kReorderWindow)).empty());
  EXPECT_TRUE(channel.reorder().empty());
  EXPECT_EQ(channel.rejected().out_of_window, 1u);
  EXPECT_TRUE(deliver_in_order(channel, inbound(0xFFFFFFFF)).empty());
  EXPECT_TRUE(channel.reorder().empty());
  // The last id inside the window waits; copies of a waiting packet are not kept twice.
  for (int i = 0; i < 1000; ++i) deliver_in_order(channel, inbound(kReorderWindow - 1));
  EXPECT_EQ(channel.reorder().size(), 1u);
  for (std::uint32_t id = 1; id < kReorderWindow - 1; ++id) deliver_in_order(channel, inbound(id));
  EXPECT_EQ(deliver_in_order(channel, inbound(0)).size(), kReorderWindow);
}

// Only packets of the accepted server session wait for their turn: before
// one is accepted only the next expected packet passes, and after it a
// packet of another session is dropped even in its turn. Both are counted.
TEST(ControlChannel, OnlyTheAcceptedServerSessionsPacketsWait) {
  auto channel = fixed_channel(std::nullopt);
  EXPECT_TRUE(deliver_in_order(channel, inbound(1)).empty());
  EXPECT_TRUE(channel.reorder().empty());
  EXPECT_EQ(channel.rejected().out_of_window, 1u);
  EXPECT_EQ(ids(deliver_in_order(channel, inbound(0))), std::vector<std::uint32_t>{0});

  channel.accept_server_session(inbound(0).session_id);
  for (std::uint32_t id : {1u, 2u}) {
    auto other = inbound(id);
    other.session_id = {7, 7, 7, 7, 7, 7, 7, 7};
    EXPECT_TRUE(deliver_in_order(channel, other).empty());
  }
  EXPECT_TRUE(channel.reorder().empty());
  EXPECT_EQ(channel.rejected().unknown_session, 2u);
  EXPECT_TRUE(deliver_in_order(channel, inbound(2)).empty());
  EXPECT_EQ(ids(deliver_in_order(channel, inbound(1))), (std::vector<std::uint32_t>{1, 2}));
}

TEST(ControlChannel, PacketsOfAnotherKeyIdAreNotDelivered) {
  auto channel = fixed_channel(std::nullopt);
  reset_control_channel(channel, false, 2);
  // A late retransmission of key id 0 does not take packet 0's place.
  EXPECT_TRUE(deliver_in_order(channel, inbound(0, 0)).empty());
  EXPECT_EQ(channel.expected_packet_id(), 0u);
  const auto delivered = deliver_in_order(channel, inbound(0, 2));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].key_id, 2);
}

TEST(ControlChannel, ResetKeepsOrRenewsTheSession) {
  auto channel = fixed_channel(std::pair{TlsWrap::Auth, counting_key(1)});
  channel.accept_server_session(SessionId{9, 9, 9, 9, 9, 9, 9, 9});
  queue_control_message(channel, kControlV1, 0, std::vector<std::uint8_t>(10, 7));
  ASSERT_EQ(flush_send_queue(channel, 0ms)->size(), 1u);
  deliver_in_order(channel, inbound(0));
  deliver_in_order(channel, inbound(3));
  const auto sid = channel.local_session_id();

  reset_control_channel(channel, false, 1);
  EXPECT_EQ(channel.local_session_id(), sid);
  EXPECT_EQ(channel.wrap_packet_id(), 2u);
  EXPECT_TRUE(channel.remote_session_id().has_value());
  EXPECT_TRUE(channel.send_queue().empty());
  EXPECT_TRUE(channel.reorder().empty());
  EXPECT_EQ(channel.next_packet_id(), 0u);
  EXPECT_EQ(channel.expected_packet_id(), 0u);
  EXPECT_EQ(channel.wrap_time(), 0x65000000u);

  reset_control_channel(channel, true, 0);
  EXPECT_NE(channel.local_session_id(), sid);
  EXPECT_EQ(channel.wrap_packet_id(), 1u);
  EXPECT_FALSE(channel.remote_session_id().has_value());
  EXPECT_EQ(channel.wrap_time(), 0x65000000u);
  EXPECT_TRUE(std::holds_alternative<WrapMode::TlsAuth>(channel.wrap.mode));
}

}  // namespace
}  // namespace tarnlink::openvpn
