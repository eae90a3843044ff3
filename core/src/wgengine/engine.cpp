/*
 * Implements one peer's WireGuard session as a state machine driven by encapsulate, decapsulate,
 * update_timers and format_handshake_initiation, each of which reads the injected clock once and
 * returns at most one datagram in the caller's buffer. Up to three keypairs exist at once: next_
 * holds a responder keypair until the peer's first data message promotes it, current_ is used for
 * sending, and previous_ still decrypts late packets. handshake_ tracks our own initiation in
 * flight, and optional deadlines record when to retransmit, send keepalives, start a new handshake
 * or wipe everything. Packets that wait for a keypair sit in a fixed ring, which the send paths
 * drain one message per call.
 */
#include "wgengine/engine.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/aead.hpp"
#include "crypto/random.hpp"
#include "crypto/replay.hpp"
#include "wgengine/messages.hpp"

namespace tarnlink::wg {

// Transport keys from one completed handshake: send seals with send_counter as the nonce, and recv
// opens messages whose counters the replay window accepts. Incoming data is matched to the keypair
// by local_index, and outgoing headers carry remote_index.
struct Session::Keypair {
  crypto::Aead send;
  crypto::Aead recv;
  std::uint64_t send_counter = 0;
  crypto::ReplayWindow<1984> replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Duration created{};
  // True when this side sent the initiation; only initiator keypairs trigger the time-based
  // rekeys.
  bool initiator = false;

  Keypair(const TransportKeys& keys, std::uint32_t local, std::uint32_t remote, Duration now, bool is_initiator)
      : local_index(local), remote_index(remote), created(now), initiator(is_initiator) {
    send.set_key(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.send);
    recv.set_key(crypto::AeadAlgorithm::ChaCha20Poly1305, keys.recv);
  }
};

// Our initiation in flight: the Noise state needed to consume the response, the index the response
// must name as receiver, and the send time used to pace retransmissions.
struct Session::Handshake {
  NoiseState noise;
  std::uint32_t local_index = 0;
  Duration sent_at{};
};

namespace {

std::unexpected<Error> failed(EngineError e) { return tarnlink::fail(Error::typed(e)); }

Output done() { return {}; }
Output network(MutBytes d) { return {Action::WriteToNetwork, d}; }

// Expiry is inclusive: with a 180 s limit, a keypair created at t=10 s is rejected from t=190 s
// onward.
bool expired(Duration created, Duration now, const Limits& l) { return now - created >= l.reject_after_time; }

// Accepts a decrypted payload as an IP packet, trimmed to the length its
// header gives.
Outcome classify_ip(MutBytes p) {
  ByteReader r(p);
  std::uint8_t first = 0;
  if (!r.peek_u8(first)) return failed(EngineError::InvalidPacket);
  // For version nibble 4, the total length at offset 2 must cover the header (IHL*4, at least 20)
  // and fit in the payload, and trailing padding is cut off; for example, first byte 0x45 with
  // total 60 in a 64-byte payload yields a 60-byte packet.
  if (first >> 4 == 4) {
    std::uint16_t total = 0;
    if (p.size() < 20 || !r.skip(2) || !r.u16be(total)) return failed(EngineError::InvalidPacket);
    const std::size_t ihl = std::size_t{first & 0x0fu} * 4;
    if (ihl < 20 || total < ihl || total > p.size()) return failed(EngineError::InvalidPacket);
    return Output{Action::WriteToTunnelV4, p.first(total)};
  }
  // For IPv6, the total is the payload length at offset 4 plus the fixed 40-byte header; a payload
  // length of 20 in a 64-byte buffer yields a 60-byte packet.
  if (first >> 4 == 6) {
    std::uint16_t payload = 0;
    if (p.size() < 40 || !r.skip(4) || !r.u16be(payload)) return failed(EngineError::InvalidPacket);
    const std::size_t total = std::size_t{payload} + 40;
    if (total > p.size()) return failed(EngineError::InvalidPacket);
    return Output{Action::WriteToTunnelV6, p.first(total)};
  }
  return failed(EngineError::InvalidPacket);
}

// Transport payloads are padded to a multiple of 16 bytes.
std::size_t padded_size(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

}  // namespace

// Building the session cannot fail, but deriving the identity can; on error the half-built session
// is destroyed and the typed error is returned. A null pointer is passed when no preshared key is
// configured.
Result<std::unique_ptr<Session>> Session::create(const SessionConfig& config) {
  std::unique_ptr<Session> s(new Session(config));
  if (auto e = s->id_.init(config.static_private, config.peer_public,
                           config.preshared_key ? &*config.preshared_key : nullptr))
    return failed(*e);
  return s;
}

// session_index is shifted into the upper 24 bits; for example, session_index 5 gives base 0x500,
// so local indices run from 0x500 to 0x5FF.
Session::Session(const SessionConfig& config)
    : limits_(config.limits),
      clock_(config.clock ? config.clock : SystemClock::shared()),
      index_base_(config.session_index << 8) {
  // An absent or zero value disables persistent keepalive; otherwise the first one is due one
  // interval after construction.
  if (config.persistent_keepalive_seconds && *config.persistent_keepalive_seconds > 0) {
    persistent_interval_ = std::chrono::seconds(*config.persistent_keepalive_seconds);
    persistent_at_ = clock_->monotonic() + *persistent_interval_;
  }
  // Randomises the starting value of the low index byte that next_local_index increments.
  crypto::random_bytes(MutBytes(&index_counter_, 1));
  // The ring always has at least one slot, so its modulo arithmetic never divides by zero.
  queue_.resize(std::max<std::size_t>(limits_.max_queued_packets, 1));
}

Session::~Session() { clear_all(); }

// The low byte wraps after 255, so the 257th index this session hands out repeats the first.
std::uint32_t Session::next_local_index() { return index_base_ | index_counter_++; }

Timestamp Session::next_timestamp() {
  Timestamp ts = tai64n(clock_->wall().count());
  // Strictly increasing, even if the wall clock stalls or steps back.
  if (std::memcmp(ts.data(), last_sent_timestamp_.data(), ts.size()) <= 0) {
    ts = last_sent_timestamp_;
    for (int i = kTimestampSize - 1; i >= 0 && ++ts[i] == 0; --i) {
    }
  }
  last_sent_timestamp_ = ts;
  return ts;
}

// mac1 covers everything written so far. mac2 covers that plus mac1 when a cookie is still fresh;
// otherwise 16 zero bytes take its place.
void Session::write_macs(ByteWriter& w, Duration now) {
  const Bytes body = w.written();
  const Mac mac1 = blake2s_mac(id_.mac1_send_key, body);
  w.bytes(mac1);
  last_mac1_ = mac1;
  ByteReader r(body);
  // The sender index follows the 4-byte message type, and a cookie reply must name it as receiver.
  r.skip(4);
  r.u32le(last_mac1_index_);
  sent_handshake_message_ = true;
  // A cookie counts for cookie_lifetime after it arrives, 120 s by default.
  if (cookie_ && now - cookie_received_at_ < limits_.cookie_lifetime) {
    w.bytes(blake2s_mac(*cookie_, w.written()));
  } else {
    w.zeros(kMacSize);
  }
}

// Only current_ is considered, and it is refused once its age reaches reject_after_time or its
// counter reaches reject_after_messages; an unconfirmed next_ is never returned.
Session::Keypair* Session::usable_for_send(Duration now) {
  Keypair* kp = current_.get();
  if (!kp || expired(kp->created, now, limits_) || kp->send_counter >= limits_.reject_after_messages) return nullptr;
  return kp;
}

void Session::enqueue(std::span<const std::uint8_t> packet) {
  // When the ring is full, the oldest packet is discarded. With 2 slots, head 0 and size 2, head
  // moves to 1, and the new packet lands in slot (1+1)%2 = 0.
  if (queue_size_ == queue_.size()) {  // full: drop the oldest
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_size_;
  }
  // assign reuses the slot's existing buffer when its capacity is large enough.
  queue_[(queue_head_ + queue_size_) % queue_.size()].assign(packet.begin(), packet.end());
  ++queue_size_;
}

Outcome Session::format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) {
  return send_initiation(dst, clock_->monotonic(), force_resend);
}

Outcome Session::send_initiation(std::span<std::uint8_t> dst, Duration now, bool force) {
  // An unforced initiation within rekey_timeout of the last one returns Done and writes nothing.
  if (handshake_ && !force && now - handshake_->sent_at < limits_.rekey_timeout) return done();
  if (dst.size() < msg::kInitiationSize) return failed(EngineError::DestinationBufferTooSmall);
  auto hs = std::make_unique<Handshake>();
  hs->local_index = next_local_index();
  ByteWriter w(dst);
  // handshake_ is replaced only after the message is fully built, so an error leaves the earlier
  // handshake in place.
  if (auto e = create_initiation(id_, hs->local_index, next_timestamp(), w, hs->noise)) return failed(*e);
  write_macs(w, now);
  hs->sent_at = now;
  handshake_ = std::move(hs);
  initiation_due_ = false;
  // Keeps the time of the first attempt in a series; update_timers gives up once
  // rekey_attempt_time has passed since it.
  if (!attempts_started_) attempts_started_ = now;
  Duration jitter{};
  // The added jitter lies between zero and one tick below rekey_jitter_max.
  if (limits_.rekey_jitter_max.count() > 0) {
    std::uint32_t r = 0;
    crypto::random_bytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    jitter = Duration(r % limits_.rekey_jitter_max.count());
  }
  retransmit_at_ = now + limits_.rekey_timeout + jitter;
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  return network(w.written());
}

Outcome Session::seal(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, Duration now) {
  // The plaintext is padded up to a multiple of 16: a 13-byte packet becomes 16 bytes, and an
  // empty keepalive stays at 0.
  const std::size_t padded = padded_size(packet.size());
  ByteWriter w(dst);
  MutBytes body;
  w.u32le(msg::kData);
  w.u32le(kp.remote_index);
  w.u64le(kp.send_counter);
  // The header is 16 bytes; the sealed body and its tag are reserved in place right after it.
  if (!w.reserve(padded + crypto::kAeadTagSize, body)) return failed(EngineError::DestinationBufferTooSmall);
  if (!kp.send.seal(crypto::counter_nonce(kp.send_counter), {}, packet, body, padded - packet.size()))
    return failed(EngineError::InvalidAeadTag);
  // The counter advances only after a successful seal, so the counters in sent messages stay
  // consecutive.
  ++kp.send_counter;
  tx_bytes_ += packet.size();

  // Any outgoing message serves as a keepalive, so a pending one is cancelled.
  keepalive_at_.reset();
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  // Real data starts a deadline of keepalive_timeout plus rekey_timeout (15 s by default) for
  // hearing back from the peer; authenticated_received clears it.
  if (!packet.empty() && !new_handshake_at_)
    new_handshake_at_ = now + limits_.keepalive_timeout + limits_.rekey_timeout;
  // A rekey is requested when the counter reaches rekey_after_messages or, for initiator keypairs,
  // after rekey_after_time; the initiation itself goes out on the next poll or timer call.
  if (!handshake_ && (kp.send_counter >= limits_.rekey_after_messages ||
                      (kp.initiator && now - kp.created >= limits_.rekey_after_time)))
    initiation_due_ = true;
  return network(w.written());
}

Outcome Session::flush_one(std::span<std::uint8_t> dst, Duration now) {
  Keypair* kp = usable_for_send(now);
  if (!kp || queue_size_ == 0) return done();
  const auto& pkt = queue_[queue_head_];
  Outcome r = seal(*kp, pkt, dst, now);
  // Dropped even on error, so that one bad packet cannot block the queue.
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return r;
}

Outcome Session::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  // The padded size is checked before anything is queued, so a packet too large for dst is refused
  // rather than queued.
  if (msg::kDataMinSize + padded_size(packet.size()) > dst.size())
    return failed(EngineError::DestinationBufferTooSmall);
  if (Keypair* kp = usable_for_send(now)) {
    if (queue_size_ == 0) return seal(*kp, packet, dst, now);
    // Keep order: the new packet goes behind those already waiting.
    enqueue(packet);
    return flush_one(dst, now);
  }
  enqueue(packet);
  // The packet waits for the handshake; the result is Done if an initiation went out less than
  // rekey_timeout ago.
  return send_initiation(dst, now, false);
}

Outcome Session::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  // An empty datagram is a poll: a due initiation comes first, then one queued packet.
  if (datagram.empty()) {
    if (initiation_due_) {
      initiation_due_ = false;
      Outcome r = send_initiation(dst, now, false);
      // Any result other than Done is returned at once, so each call produces at most one
      // datagram.
      if (!r || r->action != Action::Done) return r;
    }
    return flush_one(dst, now);
  }
  const auto type = msg::message_type(datagram);
  if (!type) return failed(EngineError::IncorrectPacketLength);
  switch (*type) {
    case msg::kInitiation:
      return on_initiation(datagram, dst, now);
    case msg::kResponse:
      return on_response(datagram, dst, now);
    case msg::kCookieReply:
      return on_cookie(datagram, now);
    case msg::kData:
      return on_data(datagram, dst, now);
    default:
      return failed(EngineError::WrongPacketType);
  }
}

Outcome Session::on_initiation(Bytes datagram, std::span<std::uint8_t> dst, Duration now) {
  msg::Initiation m;
  if (!msg::parse(datagram, m)) return failed(EngineError::IncorrectPacketLength);
  if (dst.size() < msg::kResponseSize) return failed(EngineError::DestinationBufferTooSmall);
  // mac1 is checked before the costly Noise processing.
  if (!crypto::equal_ct(blake2s_mac(id_.mac1_recv_key, m.before_mac1), m.mac1)) return failed(EngineError::InvalidMac);
  // We never run under load, so mac2 is not required.
  NoiseState st;
  if (auto e = consume_initiation(id_, m, st)) return failed(*e);
  // An initiation must carry a timestamp strictly greater than any accepted before; otherwise it
  // is rejected as a replay.
  if (std::memcmp(st.timestamp.data(), greatest_received_timestamp_.data(), kTimestampSize) <= 0)
    return failed(EngineError::InvalidTai64nTimestamp);
  greatest_received_timestamp_ = st.timestamp;

  TransportKeys keys;
  const std::uint32_t local = next_local_index();
  const std::uint32_t remote = st.remote_index;
  ByteWriter w(dst);
  if (auto e = create_response(id_, st, local, w, keys)) return failed(*e);
  write_macs(w, now);
  // Usable for sending only once the initiator's first data message
  // confirms it.
  next_ = std::make_unique<Keypair>(keys, local, remote, now, false);
  // An authenticated initiation also cancels the new-handshake deadline.
  authenticated_received(now);
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  return network(w.written());
}

Outcome Session::on_response(Bytes datagram, std::span<std::uint8_t> dst, Duration now) {
  msg::Response m;
  if (!msg::parse(datagram, m)) return failed(EngineError::IncorrectPacketLength);
  // A response is accepted only while our initiation is in flight, and it must name that
  // initiation's index.
  if (!handshake_) return failed(EngineError::UnexpectedPacket);
  if (m.receiver != handshake_->local_index) return failed(EngineError::WrongIndex);
  if (!crypto::equal_ct(blake2s_mac(id_.mac1_recv_key, m.before_mac1), m.mac1)) return failed(EngineError::InvalidMac);
  TransportKeys keys;
  if (auto e = consume_response(id_, handshake_->noise, m, keys)) return failed(*e);

  // An unconfirmed responder keypair (both sides initiated at once) stays
  // in next_: the peer may already be sending on it.
  previous_ = std::move(current_);
  // The initiator's keypair is usable at once; its remote index comes from the responder's sender
  // field.
  current_ = std::make_unique<Keypair>(keys, handshake_->local_index, m.sender, now, true);
  handshake_completed(now);
  authenticated_received(now);

  // Confirm the session to the responder: the first queued packet, or a
  // keepalive.
  if (queue_size_ > 0) return flush_one(dst, now);
  // With nothing queued, sealing an empty packet yields a keepalive whose body is just the 16-byte
  // tag.
  return seal(*current_, {}, dst, now);
}

Outcome Session::on_cookie(Bytes datagram, Duration now) {
  msg::CookieReply m;
  if (!msg::parse(datagram, m)) return failed(EngineError::IncorrectPacketLength);
  // A cookie reply is refused until we have sent a handshake message that carries mac1.
  if (!sent_handshake_message_) return failed(EngineError::UnexpectedPacket);
  if (m.receiver != last_mac1_index_) return failed(EngineError::WrongIndex);
  std::array<std::uint8_t, crypto::kXNonceSize> nonce;
  std::memcpy(nonce.data(), m.nonce.data(), nonce.size());
  Mac cookie;
  // last_mac1_ serves as the additional data, which binds the cookie to our last handshake
  // message.
  if (!crypto::xchacha20poly1305_open(id_.cookie_key, nonce, last_mac1_, m.sealed_cookie, cookie))
    return failed(EngineError::InvalidAeadTag);
  cookie_ = cookie;
  cookie_received_at_ = now;
  return done();
}

Outcome Session::on_data(Bytes datagram, std::span<std::uint8_t> dst, Duration now) {
  msg::Data m;
  if (!msg::parse(datagram, m)) return failed(EngineError::IncorrectPacketLength);
  Keypair* kp = nullptr;
  // Keypairs are searched in the order current, next, previous, and the first one with a matching
  // index is used.
  for (Keypair* k : {current_.get(), next_.get(), previous_.get()})
    if (k && k->local_index == m.receiver) {
      kp = k;
      break;
    }
  // WrongIndex means keypairs exist but none matches; NoCurrentSession means there are none at
  // all.
  if (!kp) return failed(current_ || next_ || previous_ ? EngineError::WrongIndex : EngineError::NoCurrentSession);
  if (expired(kp->created, now, limits_)) return failed(EngineError::KeypairExpired);

  // The counter checks run before decryption, so stale or repeated messages cost no AEAD work; the
  // window itself is updated only after the tag verifies.
  if (m.counter >= limits_.reject_after_messages || kp->replay.too_old(m.counter))
    return failed(EngineError::InvalidCounter);
  if (!kp->replay.would_accept(m.counter)) return failed(EngineError::DuplicateCounter);
  const std::size_t len = m.sealed.size() - crypto::kAeadTagSize;
  if (dst.size() < len) return failed(EngineError::DestinationBufferTooSmall);
  MutBytes plain = dst.first(len);
  if (!kp->recv.open(crypto::counter_nonce(m.counter), {}, m.sealed, plain)) return failed(EngineError::InvalidAeadTag);
  kp->replay.accept(m.counter);

  // The first authenticated data on the responder keypair confirms it: it becomes current, the old
  // current becomes previous, and the earlier previous is dropped.
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    handshake_completed(now);
  }
  authenticated_received(now);
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  // A zero-length plaintext is a keepalive: the timers are updated, but nothing goes to the tunnel
  // and no keepalive of our own is scheduled.
  if (len == 0) return done();  // keepalive

  // Schedules our own keepalive in case we send nothing within keepalive_timeout.
  if (!keepalive_at_) keepalive_at_ = now + limits_.keepalive_timeout;
  // An initiator keypair nearing reject_after_time asks for a rekey early, from 180 - 10 - 5 = 165
  // s after creation with the defaults.
  if (kp == current_.get() && kp->initiator && !handshake_ &&
      now - kp->created >= limits_.reject_after_time - limits_.keepalive_timeout - limits_.rekey_timeout)
    initiation_due_ = true;
  Outcome r = classify_ip(plain);
  // rx counts only the trimmed IP packet, not the padding.
  if (r) rx_bytes_ += r->data.size();
  return r;
}

void Session::handshake_completed(Duration now) {
  handshake_.reset();
  attempts_started_.reset();
  retransmit_at_.reset();
  initiation_due_ = false;
  last_handshake_at_ = now;
  // All state is wiped three reject_after_time periods after a handshake, 540 s by default, unless
  // another handshake completes first.
  zero_keys_at_ = now + 3 * limits_.reject_after_time;
}

// Any authenticated receive shows the peer is alive, so the new-handshake deadline is cancelled.
void Session::authenticated_received(Duration) { new_handshake_at_.reset(); }

// Drops every keypair, the handshake, the cookie and the queued packets, and clears most
// deadlines; persistent_at_, last_handshake_at_, both timestamps and the byte counters survive.
void Session::clear_all() {
  handshake_.reset();
  current_.reset();
  previous_.reset();
  next_.reset();
  if (cookie_) crypto::secure_wipe(*cookie_);
  cookie_.reset();
  // clear keeps each buffer's capacity, so the ring can reuse it.
  for (auto& q : queue_) q.clear();
  queue_head_ = queue_size_ = 0;
  initiation_due_ = false;
  attempts_started_.reset();
  retransmit_at_.reset();
  keepalive_at_.reset();
  new_handshake_at_.reset();
  zero_keys_at_.reset();
}

Outcome Session::update_timers(std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  // The checks run in order: key expiry, retransmission, stale-session rekey, due rekey, queued
  // data, keepalive, then persistent keepalive. Each check returns as soon as it produces a
  // datagram.
  if (zero_keys_at_ && now >= *zero_keys_at_) {
    clear_all();  // nothing to send; the next packet starts afresh
    return done();
  }
  if (retransmit_at_ && now >= *retransmit_at_) {
    // Retries stop once rekey_attempt_time (90 s by default) has passed since the first attempt;
    // the session is then wiped and the caller is told.
    if (attempts_started_ && now - *attempts_started_ >= limits_.rekey_attempt_time) {
      clear_all();
      return failed(EngineError::ConnectionExpired);
    }
    // Forced, which bypasses the rekey_timeout gate in send_initiation.
    return send_initiation(dst, now, true);
  }
  if (new_handshake_at_ && now >= *new_handshake_at_) {
    // We sent data and heard nothing back: the peer may have lost the
    // session.
    new_handshake_at_.reset();
    Outcome r = send_initiation(dst, now, false);
    if (!r || r->action != Action::Done) return r;
  }
  if (initiation_due_) {
    initiation_due_ = false;
    Outcome r = send_initiation(dst, now, false);
    if (!r || r->action != Action::Done) return r;
  }
  if (queue_size_ > 0 && usable_for_send(now)) return flush_one(dst, now);
  if (keepalive_at_ && now >= *keepalive_at_) {
    keepalive_at_.reset();
    if (Keypair* kp = usable_for_send(now)) return seal(*kp, {}, dst, now);
  }
  if (persistent_at_ && now >= *persistent_at_) {
    // The next persistent keepalive is scheduled before sending; without a usable keypair, this
    // one becomes a handshake initiation instead.
    persistent_at_ = now + *persistent_interval_;
    if (Keypair* kp = usable_for_send(now)) return seal(*kp, {}, dst, now);
    return send_initiation(dst, now, false);
  }
  return done();
}

Stats Session::stats() const {
  Stats s;
  // Measured against the current time, so the value grows between calls.
  if (last_handshake_at_) s.since_last_handshake = clock_->monotonic() - *last_handshake_at_;
  s.tx_bytes = tx_bytes_;
  s.rx_bytes = rx_bytes_;
  return s;
}

}  // namespace tarnlink::wg
