#include "wgengine/engine.hpp"

#include <algorithm>
#include <cstring>

#include "wgengine/messages.hpp"

namespace tarnlink::wg {

struct Session::Keypair {
  Aead send;
  Aead recv;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  Duration created{};
  bool initiator = false;

  Keypair(const TransportKeys& keys, std::uint32_t local, std::uint32_t remote, Duration now, bool is_initiator)
      : send(keys.send),
        recv(keys.recv),
        local_index(local),
        remote_index(remote),
        created(now),
        initiator(is_initiator) {}
};

struct Session::Handshake {
  NoiseState noise;
  std::uint32_t local_index = 0;
  Duration sent_at{};
};

namespace {

bool expired(Duration created, Duration now, const Limits& l) { return now - created >= l.reject_after_time; }

// Accepts a decrypted payload as an IP packet, trimmed to its header length.
Result classify_ip(std::span<std::uint8_t> p) {
  if (p.empty()) return Result::fail(Error::InvalidPacket);
  const unsigned version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Result::fail(Error::InvalidPacket);
    const std::size_t total = std::size_t{p[2]} << 8 | p[3];
    const std::size_t ihl = std::size_t{p[0] & 0x0fu} * 4;
    if (ihl < 20 || total < ihl || total > p.size()) return Result::fail(Error::InvalidPacket);
    return {ResultKind::WriteToTunnelV4, p.first(total), Error::None};
  }
  if (version == 6) {
    if (p.size() < 40) return Result::fail(Error::InvalidPacket);
    const std::size_t total = (std::size_t{p[4]} << 8 | p[5]) + 40;
    if (total > p.size()) return Result::fail(Error::InvalidPacket);
    return {ResultKind::WriteToTunnelV6, p.first(total), Error::None};
  }
  return Result::fail(Error::InvalidPacket);
}

}  // namespace

std::expected<std::unique_ptr<Session>, Error> Session::create(const SessionConfig& config) {
  std::unique_ptr<Session> s(new Session(config));
  const Error e =
      s->id_.init(config.static_private, config.peer_public, config.preshared_key ? &*config.preshared_key : nullptr);
  if (e != Error::None) return std::unexpected(e);
  return s;
}

Session::Session(const SessionConfig& config)
    : limits_(config.limits),
      clock_(config.clock ? config.clock : SystemClock::shared()),
      index_base_(config.session_index << 8) {
  if (config.persistent_keepalive_seconds && *config.persistent_keepalive_seconds > 0) {
    persistent_interval_ = std::chrono::seconds(*config.persistent_keepalive_seconds);
    persistent_at_ = clock_->monotonic() + *persistent_interval_;
  }
  random_bytes(MutBytes(&index_counter_, 1));
  queue_.resize(std::max<std::size_t>(limits_.max_queued_packets, 1));
}

Session::~Session() { clear_all(); }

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

void Session::write_macs(std::uint8_t* msg, std::size_t mac1_offset, Duration now) {
  const Mac mac1 = blake2s_mac(id_.mac1_send_key, Bytes(msg, mac1_offset));
  std::memcpy(msg + mac1_offset, mac1.data(), kMacSize);
  last_mac1_ = mac1;
  last_mac1_index_ = msg::load32(msg + 4);
  sent_handshake_message_ = true;
  if (cookie_ && now - cookie_received_at_ < limits_.cookie_lifetime) {
    const Mac mac2 = blake2s_mac(*cookie_, Bytes(msg, mac1_offset + kMacSize));
    std::memcpy(msg + mac1_offset + kMacSize, mac2.data(), kMacSize);
  } else {
    std::memset(msg + mac1_offset + kMacSize, 0, kMacSize);
  }
}

Session::Keypair* Session::usable_for_send(Duration now) {
  Keypair* kp = current_.get();
  if (!kp || expired(kp->created, now, limits_) || kp->send_counter >= limits_.reject_after_messages) return nullptr;
  return kp;
}

void Session::enqueue(std::span<const std::uint8_t> packet) {
  if (queue_size_ == queue_.size()) {  // full: drop the oldest
    queue_head_ = (queue_head_ + 1) % queue_.size();
    --queue_size_;
  }
  queue_[(queue_head_ + queue_size_) % queue_.size()].assign(packet.begin(), packet.end());
  ++queue_size_;
}

Result Session::format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) {
  return send_initiation(dst, clock_->monotonic(), force_resend);
}

Result Session::send_initiation(std::span<std::uint8_t> dst, Duration now, bool force) {
  if (handshake_ && !force && now - handshake_->sent_at < limits_.rekey_timeout) return Result::done();
  if (dst.size() < msg::init::kSize) return Result::fail(Error::DestinationBufferTooSmall);
  auto hs = std::make_unique<Handshake>();
  hs->local_index = next_local_index();
  const Error e = create_initiation(id_, hs->local_index, next_timestamp(), dst.data(), hs->noise);
  if (e != Error::None) return Result::fail(e);
  write_macs(dst.data(), msg::init::kMac1, now);
  hs->sent_at = now;
  handshake_ = std::move(hs);
  initiation_due_ = false;
  if (!attempts_started_) attempts_started_ = now;
  Duration jitter{};
  if (limits_.rekey_jitter_max.count() > 0) {
    std::uint32_t r = 0;
    random_bytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    jitter = Duration(r % limits_.rekey_jitter_max.count());
  }
  retransmit_at_ = now + limits_.rekey_timeout + jitter;
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  return Result::network(dst.first(msg::init::kSize));
}

Result Session::seal(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, Duration now) {
  const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
  const std::size_t total = msg::data::kHeader + padded + kAeadTagSize;
  if (dst.size() < total) return Result::fail(Error::DestinationBufferTooSmall);
  std::uint8_t* out = dst.data();
  msg::store32(out, msg::kData);
  msg::store32(out + msg::data::kReceiver, kp.remote_index);
  msg::store64(out + msg::data::kCounter, kp.send_counter);
  if (!kp.send.seal(kp.send_counter, {}, packet, dst.subspan(msg::data::kHeader, padded + kAeadTagSize),
                    padded - packet.size()))
    return Result::fail(Error::InvalidAeadTag);
  ++kp.send_counter;
  tx_bytes_ += packet.size();

  keepalive_at_.reset();
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  if (!packet.empty() && !new_handshake_at_)
    new_handshake_at_ = now + limits_.keepalive_timeout + limits_.rekey_timeout;
  if (!handshake_ && (kp.send_counter >= limits_.rekey_after_messages ||
                      (kp.initiator && now - kp.created >= limits_.rekey_after_time)))
    initiation_due_ = true;
  return Result::network(dst.first(total));
}

Result Session::flush_one(std::span<std::uint8_t> dst, Duration now) {
  Keypair* kp = usable_for_send(now);
  if (!kp || queue_size_ == 0) return Result::done();
  const auto& pkt = queue_[queue_head_];
  Result r = seal(*kp, pkt, dst, now);
  // Dropped even on error, so that one bad packet cannot block the queue.
  queue_head_ = (queue_head_ + 1) % queue_.size();
  --queue_size_;
  return r;
}

Result Session::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  if (kDataOverhead + ((packet.size() + 15) & ~std::size_t{15}) > dst.size())
    return Result::fail(Error::DestinationBufferTooSmall);
  if (Keypair* kp = usable_for_send(now)) {
    if (queue_size_ == 0) return seal(*kp, packet, dst, now);
    // Keep order: the new packet goes behind those already waiting.
    enqueue(packet);
    return flush_one(dst, now);
  }
  enqueue(packet);
  return send_initiation(dst, now, false);
}

Result Session::decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  if (datagram.empty()) {
    if (initiation_due_) {
      initiation_due_ = false;
      Result r = send_initiation(dst, now, false);
      if (r.kind != ResultKind::Done) return r;
    }
    return flush_one(dst, now);
  }
  if (datagram.size() < 4) return Result::fail(Error::IncorrectPacketLength);
  switch (msg::load32(datagram.data())) {
    case msg::kInitiation:
      if (datagram.size() != msg::init::kSize) return Result::fail(Error::IncorrectPacketLength);
      return on_initiation(datagram, dst, now);
    case msg::kResponse:
      if (datagram.size() != msg::resp::kSize) return Result::fail(Error::IncorrectPacketLength);
      return on_response(datagram, dst, now);
    case msg::kCookieReply:
      if (datagram.size() != msg::cookie::kSize) return Result::fail(Error::IncorrectPacketLength);
      return on_cookie(datagram, now);
    case msg::kData:
      if (datagram.size() < msg::data::kMinSize) return Result::fail(Error::IncorrectPacketLength);
      return on_data(datagram, dst, now);
    default:
      return Result::fail(Error::WrongPacketType);
  }
}

Result Session::on_initiation(std::span<const std::uint8_t> m, std::span<std::uint8_t> dst, Duration now) {
  if (dst.size() < msg::resp::kSize) return Result::fail(Error::DestinationBufferTooSmall);
  const Mac mac1 = blake2s_mac(id_.mac1_recv_key, m.first(msg::init::kMac1));
  if (!equal_ct(mac1, m.subspan(msg::init::kMac1, kMacSize))) return Result::fail(Error::InvalidMac);
  // We never run under load, so mac2 is not required.
  NoiseState st;
  if (Error e = consume_initiation(id_, m.data(), st); e != Error::None) return Result::fail(e);
  if (std::memcmp(st.timestamp.data(), greatest_received_timestamp_.data(), kTimestampSize) <= 0)
    return Result::fail(Error::InvalidTai64nTimestamp);
  greatest_received_timestamp_ = st.timestamp;

  TransportKeys keys;
  const std::uint32_t local = next_local_index();
  const std::uint32_t remote = st.remote_index;
  if (Error e = create_response(id_, st, local, dst.data(), keys); e != Error::None) return Result::fail(e);
  write_macs(dst.data(), msg::resp::kMac1, now);
  // Usable for sending only once the initiator's first data message
  // confirms it.
  next_ = std::make_unique<Keypair>(keys, local, remote, now, false);
  authenticated_received(now);
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  return Result::network(dst.first(msg::resp::kSize));
}

Result Session::on_response(std::span<const std::uint8_t> m, std::span<std::uint8_t> dst, Duration now) {
  if (!handshake_) return Result::fail(Error::UnexpectedPacket);
  if (msg::load32(m.data() + msg::resp::kReceiver) != handshake_->local_index) return Result::fail(Error::WrongIndex);
  const Mac mac1 = blake2s_mac(id_.mac1_recv_key, m.first(msg::resp::kMac1));
  if (!equal_ct(mac1, m.subspan(msg::resp::kMac1, kMacSize))) return Result::fail(Error::InvalidMac);
  TransportKeys keys;
  if (Error e = consume_response(id_, handshake_->noise, m.data(), keys); e != Error::None) return Result::fail(e);

  const std::uint32_t remote = msg::load32(m.data() + msg::resp::kSender);
  // An unconfirmed responder keypair (both sides initiated at once) stays
  // in next_: the peer may already be sending on it.
  previous_ = std::move(current_);
  current_ = std::make_unique<Keypair>(keys, handshake_->local_index, remote, now, true);
  handshake_completed(now);
  authenticated_received(now);

  // Confirm the session to the responder: the first queued packet, or a
  // keepalive.
  if (queue_size_ > 0) return flush_one(dst, now);
  return seal(*current_, {}, dst, now);
}

Result Session::on_cookie(std::span<const std::uint8_t> m, Duration now) {
  using namespace msg::cookie;
  if (!sent_handshake_message_) return Result::fail(Error::UnexpectedPacket);
  if (msg::load32(m.data() + kReceiver) != last_mac1_index_) return Result::fail(Error::WrongIndex);
  std::array<std::uint8_t, kXNonceSize> nonce;
  std::memcpy(nonce.data(), m.data() + kNonce, nonce.size());
  Mac cookie;
  if (!xaead_open(id_.cookie_key, nonce, last_mac1_, m.subspan(kCookie, kMacSize + kAeadTagSize), cookie))
    return Result::fail(Error::InvalidAeadTag);
  cookie_ = cookie;
  cookie_received_at_ = now;
  return Result::done();
}

Result Session::on_data(std::span<const std::uint8_t> m, std::span<std::uint8_t> dst, Duration now) {
  const std::uint32_t index = msg::load32(m.data() + msg::data::kReceiver);
  Keypair* kp = nullptr;
  for (Keypair* k : {current_.get(), next_.get(), previous_.get()})
    if (k && k->local_index == index) {
      kp = k;
      break;
    }
  if (!kp) return Result::fail(current_ || next_ || previous_ ? Error::WrongIndex : Error::NoCurrentSession);
  if (expired(kp->created, now, limits_)) return Result::fail(Error::KeypairExpired);

  const std::uint64_t counter = msg::load64(m.data() + msg::data::kCounter);
  if (!kp->replay.would_accept(counter, limits_.reject_after_messages))
    return Result::fail(counter >= limits_.reject_after_messages ||
                                counter + ReplayWindow::kWindow <= kp->replay.greatest()
                            ? Error::InvalidCounter
                            : Error::DuplicateCounter);
  const std::size_t len = m.size() - msg::data::kHeader - kAeadTagSize;
  if (dst.size() < len) return Result::fail(Error::DestinationBufferTooSmall);
  std::span<std::uint8_t> plain = dst.first(len);
  if (!kp->recv.open(counter, {}, m.subspan(msg::data::kHeader), plain)) return Result::fail(Error::InvalidAeadTag);
  kp->replay.accept(counter, limits_.reject_after_messages);

  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    handshake_completed(now);
  }
  authenticated_received(now);
  if (persistent_interval_) persistent_at_ = now + *persistent_interval_;
  if (len == 0) return Result::done();  // keepalive

  if (!keepalive_at_) keepalive_at_ = now + limits_.keepalive_timeout;
  if (kp == current_.get() && kp->initiator && !handshake_ &&
      now - kp->created >= limits_.reject_after_time - limits_.keepalive_timeout - limits_.rekey_timeout)
    initiation_due_ = true;
  Result r = classify_ip(plain);
  if (r.kind != ResultKind::Error) rx_bytes_ += r.data.size();
  return r;
}

void Session::handshake_completed(Duration now) {
  handshake_.reset();
  attempts_started_.reset();
  retransmit_at_.reset();
  initiation_due_ = false;
  last_handshake_at_ = now;
  zero_keys_at_ = now + 3 * limits_.reject_after_time;
}

void Session::authenticated_received(Duration) { new_handshake_at_.reset(); }

void Session::clear_all() {
  handshake_.reset();
  current_.reset();
  previous_.reset();
  next_.reset();
  if (cookie_) wipe(*cookie_);
  cookie_.reset();
  for (auto& q : queue_) q.clear();
  queue_head_ = queue_size_ = 0;
  initiation_due_ = false;
  attempts_started_.reset();
  retransmit_at_.reset();
  keepalive_at_.reset();
  new_handshake_at_.reset();
  zero_keys_at_.reset();
}

Result Session::update_timers(std::span<std::uint8_t> dst) {
  const Duration now = clock_->monotonic();
  if (zero_keys_at_ && now >= *zero_keys_at_) {
    clear_all();  // nothing to send; the next packet starts afresh
    return Result::done();
  }
  if (retransmit_at_ && now >= *retransmit_at_) {
    if (attempts_started_ && now - *attempts_started_ >= limits_.rekey_attempt_time) {
      clear_all();
      return Result::fail(Error::ConnectionExpired);
    }
    return send_initiation(dst, now, true);
  }
  if (new_handshake_at_ && now >= *new_handshake_at_) {
    // We sent data and heard nothing back: the peer may have lost the
    // session.
    new_handshake_at_.reset();
    Result r = send_initiation(dst, now, false);
    if (r.kind != ResultKind::Done) return r;
  }
  if (initiation_due_) {
    initiation_due_ = false;
    Result r = send_initiation(dst, now, false);
    if (r.kind != ResultKind::Done) return r;
  }
  if (queue_size_ > 0 && usable_for_send(now)) return flush_one(dst, now);
  if (keepalive_at_ && now >= *keepalive_at_) {
    keepalive_at_.reset();
    if (Keypair* kp = usable_for_send(now)) return seal(*kp, {}, dst, now);
  }
  if (persistent_at_ && now >= *persistent_at_) {
    persistent_at_ = now + *persistent_interval_;
    if (Keypair* kp = usable_for_send(now)) return seal(*kp, {}, dst, now);
    return send_initiation(dst, now, false);
  }
  return Result::done();
}

Stats Session::stats() const {
  Stats s;
  if (last_handshake_at_) s.since_last_handshake = clock_->monotonic() - *last_handshake_at_;
  s.tx_bytes = tx_bytes_;
  s.rx_bytes = rx_bytes_;
  return s;
}

}  // namespace tarnlink::wg
