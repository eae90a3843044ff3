#include "openvpn/session.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/debug.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "log/log.hpp"
#include "openvpn/crypto.hpp"

namespace tarnlink::openvpn {
namespace {

constexpr std::string_view kLogTarget = "tarnlink_core::openvpn::session";

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger(kLogTarget);
  return l;
}

using namespace std::chrono_literals;

constexpr Duration kInitialWindow = 30s;
constexpr Duration kRenegotiationWindow = 120s;
constexpr Duration kResetWait = 10s;
constexpr Duration kPushRequestInterval = 2s;
constexpr std::uint32_t kDefaultPingRestart = 120;
// After a renegotiation, how long outbound data may stay under the previous
// key while the server shows no data under the new one. A server installs
// the new key a little after it sends its key-method-2 reply and drops what
// arrives under it before then; it keeps the previous key far longer.
constexpr Duration kKeySwitchGrace = 2s;

// Bounds on what a server can make the client hold. openvpn 2.6 sends
// control messages of a few kilobytes at most, a PUSH_REPLY of thousands
// of routes in continuations of about one kilobyte each.
// The received control plaintext that does not yet end a message (the
// key-method-2 reply, at most 65,606 bytes, included).
constexpr std::size_t kMaxUnfinishedPlaintext = 128 * 1024;
// A PUSH_REPLY joined from its continuations: some 25,000 routes.
constexpr std::size_t kMaxPushReply = 1024 * 1024;

// The longest text a key-method-2 string holds: its 16-bit length counts
// the terminating zero.
constexpr std::size_t kMaxKeyMethod2Text = 0xFFFE;

// A renegotiation starts once the live key has sealed this many packets.
// That leaves about 268 million ids before the channel refuses to seal:
// three quarters of an hour at 100,000 packets a second, far more than a
// renegotiation may take (120 s).
constexpr std::uint32_t kRenegotiatePacketId = 0xF0000000;

// OCC EXIT: the OCC magic, then the EXIT opcode.
constexpr std::array<std::uint8_t, 17> kOccExit = {0x28, 0x7F, 0x34, 0x6B, 0xD4, 0xEF, 0x7A, 0x81, 0x2D,
                                                   0x56, 0xB8, 0xD3, 0xAF, 0xC5, 0x45, 0x9C, 0x06};

constexpr std::string_view kPeerInfo =
    "IV_VER=2.4\n"
    "IV_UI_VER=tarnlink-desktop 1.0.0\n"
    "IV_PROTO=2\n"
    "IV_NCP=2\n"
    "IV_LZO_STUB=1\n"
    "IV_PLAT=win\n"
    "IV_CIPHERS=AES-256-GCM:AES-128-GCM:AES-256-CBC:AES-128-CBC\n";

Result<void> serialize_failure(const ControlError& e) { return failf("serializing control packets: {}", e); }

// Whole seconds between two readings of the monotonic clock.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The text of `b` with invalid UTF-8 replaced; it may be a secret (a
// PUSH_REPLY with its auth token), so it is kept in wiped storage.
crypto::SecretString lossy_utf8(Bytes b) {
  const std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (text::is_valid_utf8(s)) return crypto::SecretString(s);
  // Replace every byte of an invalid sequence with U+FFFD.
  crypto::SecretString out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= s.size() && text::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// The engine's own steps and the helpers that read or change a session's
// state; only the functions of this file call them.
struct SessionEngine {
  static Error negotiation_timeout(const Session& s);
  static Result<void> flush_into(Session& s, Datagrams& out, bool on_tick = false);
  static Negotiation new_negotiation(const Session& s, std::uint8_t key_id, bool renegotiation,
                                     std::optional<Credentials> credentials);
  static void switch_outbound_key(Session& s, std::string_view why);
  static Result<void> queue_tls_output(Session& s, Negotiation& n);
  // Starts TLS on the server's `reset`, taken for `n`.
  static Result<void> start_tls(Session& s, Negotiation& n, const ControlPacket& reset);
  static Result<void> handle_delivered(Session& s, const ControlPacket& p);
  // Sends the PUSH_REQUEST when one is due; in a renegotiation the first
  // completes it with the options pushed before.
  static Result<void> send_push_request(Session& s);
  template <typename T>
  static std::optional<T> pushed_or_profile(const Session& s, std::optional<T> OpenVpnProfile::*field);
  // Writes the client's key-method-2 message once the TLS handshake is done.
  static Result<void> on_tls_established(Session& s);
  static Result<void> handle_control_plaintext(Session& s, Bytes bytes);
  static Result<bool> handle_next_message(Session& s);
  static Result<void> handle_messages_in_buffer(Session& s);
  static Result<void> check_unfinished_plaintext(const Session& s);
  // Puts the negotiation's key and the pushed options into effect.
  static Result<void> complete_connection(Session& s);
};

// A negotiation that timed out while server datagrams failed
// authentication most likely has the wrong wrapping key, direction or
// digest: the count and what to check go below the cause. A datagram too
// short for our wrapper (a shorter digest) failed it as well.
Error SessionEngine::negotiation_timeout(const Session& s) {
  Error e = session_error({SessionError::Kind::NegotiationTimeout, {}});
  if (std::holds_alternative<WrapMode::Plain>(s.channel_.wrap.mode)) return e;
  const std::uint64_t failed = s.channel_.rejected().authentication + s.channel_.rejected().malformed;
  if (failed == 0) return e;
  return std::move(e).detail(
      fmt::format("{} server datagram{} failed authentication; check the tls-auth or tls-crypt key, its key "
                  "direction and the auth digest against the server's",
                  failed, failed == 1 ? "" : "s"));
}

// Appends the channel's due datagrams to `out`: the timer tick's flush, or
// the one after any other step.
Result<void> SessionEngine::flush_into(Session& s, Datagrams& out, bool on_tick) {
  auto due = on_tick ? flush_on_tick(s.channel_, s.now()) : flush_send_queue(s.channel_, s.now());
  if (!due) return serialize_failure(due.error());
  for (auto& d : *due) out.push_back(std::move(d));
  return {};
}

Negotiation SessionEngine::new_negotiation(const Session& s, std::uint8_t key_id, bool renegotiation,
                                           std::optional<Credentials> credentials) {
  return Negotiation(key_id, renegotiation, s.send_options_, std::move(credentials), s.now());
}

// Moves outbound data to the live key.
void SessionEngine::switch_outbound_key(Session& s, std::string_view why) {
  if (s.outbound_key_id_ == s.live_key_id_) return;
  lg().debug("openvpn: outbound data moves from key-id {} to key-id {} ({})", s.outbound_key_id_, s.live_key_id_, why);
  s.move_outbound_to_live();
}

Result<void> SessionEngine::queue_tls_output(Session& s, Negotiation& n) {
  auto out = TL_TRY(drain_tls_output(*n.tls()));
  if (!out.empty()) queue_control_message(s.channel_, kControlV1, n.key_id(), out);
  return {};
}

Result<void> SessionEngine::start_tls(Session& s, Negotiation& n, const ControlPacket& reset) {
  auto tls = TL_TRY(start_tls_session(s.tls_config_));
  auto hello = TL_TRY(drain_tls_output(tls));
  n.start_tls(std::move(tls));
  acknowledge_again_from(s.channel_, reset);
  if (!hello.empty()) queue_control_message(s.channel_, kControlV1, n.key_id(), hello);
  return {};
}

Result<void> SessionEngine::handle_delivered(Session& s, const ControlPacket& p) {
  if (!s.negotiation_) {
    lg().debug("openvpn: control packet with no negotiation in flight");
    return {};
  }
  Negotiation& n = *s.negotiation_;
  if (p.key_id != n.key_id()) {
    lg().debug("openvpn: dropping a control packet for key-id {} (negotiating {})", p.key_id, n.key_id());
    return {};
  }
  switch (p.opcode) {
    case kControlHardResetServerV2:
      if (n.renegotiation() || n.state() != NegotiationState::AwaitingReset) return {};
      s.channel_.accept_server_session(p.session_id);
      return start_tls(s, n, p);
    case kControlSoftResetV1:
      if (!n.renegotiation() || n.state() != NegotiationState::AwaitingReset) return {};
      if (!s.channel_.remote_session_id()) return fail("the server never sent a session id");
      if (*s.channel_.remote_session_id() != p.session_id) return fail("control packet from an unexpected session");
      return start_tls(s, n, p);
    case kControlV1: {
      if (!s.channel_.remote_session_id()) return fail("TLS data before the server's reset");
      if (*s.channel_.remote_session_id() != p.session_id) return fail("control packet from an unexpected session");
      if (n.state() == NegotiationState::AwaitingReset) {
        lg().debug("openvpn: TLS data before the peer's reset; dropping");
        return {};
      }
      if (!n.tls()) return fail("TLS data without a TLS session");
      TL_TRY(feed_tls_records(*n.tls(), p.payload));
      TL_TRY(queue_tls_output(s, n));
      if (tls_handshake_complete(*n.tls()) && !n.key_exchange_sent()) TL_TRY(on_tls_established(s));
      for (;;) {
        // The negotiation may have been replaced meanwhile; read from the current one.
        if (!s.negotiation_ || !s.negotiation_->tls()) break;
        auto plain = TL_TRY(read_control_plaintext(*s.negotiation_->tls()));
        // Whatever TLS wrote while reading (a key update's answer, an alert)
        // goes out now, not with the next packet that happens to come in.
        TL_TRY(queue_tls_output(s, *s.negotiation_));
        if (plain.empty()) break;
        auto r = handle_control_plaintext(s, plain);
        crypto::secure_wipe(MutBytes(plain));
        if (!r) return r;
      }
      return {};
    }
    default:
      return {};
  }
}

template <typename T>
std::optional<T> SessionEngine::pushed_or_profile(const Session& s, std::optional<T> OpenVpnProfile::*field) {
  if (s.pushed_ && (*s.pushed_).*field) return (*s.pushed_).*field;
  return s.profile_.*field;
}

namespace {

unsigned key_size_bits(Cipher c) {
  switch (c) {
    case Cipher::Aes128Cbc:
    case Cipher::Aes128Gcm:
      return 128;
    case Cipher::Aes192Cbc:
    case Cipher::Aes192Gcm:
      return 192;
    case Cipher::Aes256Cbc:
    case Cipher::Aes256Gcm:
      return 256;
  }
  return 128;
}

// A key-method-2 string: its length with the terminating zero in 16 bits,
// the text and the zero. `what` names it for the failure.
Result<void> write_string(ByteWriter& w, std::string_view text, std::string_view what) {
  if (text.size() > kMaxKeyMethod2Text)
    return failf("the {} is {} bytes, longer than the {} a key-method-2 message can carry", what, text.size(),
                 kMaxKeyMethod2Text);
  if (!w.u16be(static_cast<std::uint16_t>(text.size() + 1)) ||
      !w.bytes(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) || !w.u8(0))
    return failf("the {} does not fit the key-method-2 message", what);
  return {};
}

}  // namespace

std::string_view to_name(SessionError::Kind kind) {
  using K = SessionError::Kind;
  switch (kind) {
    case K::AuthFailed:
      return "AuthFailed";
    case K::AuthFailedRetryable:
      return "AuthFailedRetryable";
    case K::ServerShutdown:
      return "ServerShutdown";
    case K::NegotiationTimeout:
      return "NegotiationTimeout";
    case K::PingTimeout:
      return "PingTimeout";
    case K::NoRouting:
      return "NoRouting";
    case K::StaleSession:
      return "StaleSession";
  }
  return "?";
}

std::string_view to_name(NegotiationState s) {
  switch (s) {
    case NegotiationState::AwaitingReset:
      return "AwaitingReset";
    case NegotiationState::Handshaking:
      return "Handshaking";
    case NegotiationState::KeyExchangeSent:
      return "KeyExchangeSent";
    case NegotiationState::PushRequested:
      return "PushRequested";
    case NegotiationState::Established:
      return "Established";
  }
  return "?";
}

Error session_error(SessionError e) { return Error::typed(std::move(e)); }
const SessionError* as_session_error(const Error& e) { return e.as<SessionError>(); }

Negotiation::Negotiation(std::uint8_t key_id, bool renegotiation, bool send_options,
                         std::optional<Credentials> credentials, Duration started)
    : credentials_(std::move(credentials)),
      send_options_(send_options),
      started_(started),
      renegotiation_(renegotiation),
      key_id_(key_id & 7) {
  crypto::random_bytes(key_source_.pre_master);
  crypto::random_bytes(key_source_.random1);
  crypto::random_bytes(key_source_.random2);
}

Negotiation::~Negotiation() {
  if (server_random1_) crypto::secure_wipe(*server_random1_);
  if (server_random2_) crypto::secure_wipe(*server_random2_);
}

Negotiation& Negotiation::operator=(Negotiation&& other) noexcept {
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

bool Negotiation::timed_out(Duration now) const {
  if (state_ == NegotiationState::Established) return false;
  const Duration elapsed = now - started_;
  const bool reset_missing = !renegotiation_ && state_ == NegotiationState::AwaitingReset && elapsed > kResetWait;
  return reset_missing || elapsed > (renegotiation_ ? kRenegotiationWindow : kInitialWindow);
}

void Negotiation::start_tls(TlsSession tls) {
  tls_.emplace(std::move(tls));
  state_ = NegotiationState::Handshaking;
}

void Negotiation::take_reply(const std::array<std::uint8_t, 32>& random1, const std::array<std::uint8_t, 32>& random2,
                             Duration now) {
  server_random1_ = random1;
  server_random2_ = random2;
  state_ = NegotiationState::PushRequested;
  next_push_request_ = now;
}

bool Negotiation::push_request_due(Duration now) const {
  return state_ == NegotiationState::PushRequested && next_push_request_ && *next_push_request_ <= now;
}

void Negotiation::push_request_sent(Duration now) { next_push_request_ = now + kPushRequestInterval; }

void Negotiation::append_plaintext(Bytes bytes) { plaintext_.insert(plaintext_.end(), bytes.begin(), bytes.end()); }

void Negotiation::consume_plaintext(std::size_t n) {
  const std::size_t left = plaintext_.size() - n;
  std::copy(plaintext_.begin() + static_cast<std::ptrdiff_t>(n), plaintext_.end(), plaintext_.begin());
  crypto::secure_wipe(plaintext_.data() + left, n);
  plaintext_.resize(left);
}

KeySource::~KeySource() {
  crypto::secure_wipe(pre_master);
  crypto::secure_wipe(random1);
  crypto::secure_wipe(random2);
}

void Session::install_key(DataChannel key) {
  const std::uint8_t id = key.key_id;
  std::erase(retired_keys_, id);
  keys_.at(id).emplace(std::move(key));
  if (established_ && live_key_id_ != id) retired_keys_.push_back(live_key_id_);
  outbound_key_id_ = established_ ? live_key_id_ : id;
  established_ = true;
  live_key_id_ = id;
  while (retired_keys_.size() >= 2) {
    keys_[retired_keys_.front()].reset();
    retired_keys_.erase(retired_keys_.begin());
  }
}

bool Session::put_into_effect(DataChannel key, NegotiatedSettings settings) {
  install_key(std::move(key));
  key_established_at_ = now();
  const bool first = !settings_.has_value();
  settings_ = std::move(settings);
  if (first) established_at_ = now();
  return first;
}

void Session::drop_keys() {
  for (auto& k : keys_) k.reset();
  retired_keys_.clear();
  established_ = false;
  live_key_id_ = 0;
  outbound_key_id_ = 0;
}

Result<Session> create_session(OpenVpnProfile profile, std::uint16_t default_mtu, bool send_options,
                               std::shared_ptr<Clock> clock) {
  if (!clock) clock = SystemClock::shared();
  Session s;
  s.clock_ = std::move(clock);
  s.tls_config_ = TL_TRY_CTX(build_tls_client_config(profile), "preparing the control-channel TLS");
  auto channel = new_control_channel(profile.tls_wrap, profile.digest,
                                     std::chrono::duration_cast<std::chrono::seconds>(s.clock_->wall()).count());
  if (!channel) return failf("cannot protect the control channel: {}", channel.error());
  s.channel_ = std::move(*channel);
  s.profile_ = std::move(profile);
  s.last_received_ = s.now();
  s.key_established_at_ = s.now();
  s.default_mtu_ = default_mtu;
  s.send_options_ = send_options;
  return s;
}

Result<Session> create_session_with_defaults(OpenVpnProfile profile, std::uint16_t default_mtu,
                                             std::shared_ptr<Clock> clock) {
  return create_session(std::move(profile), default_mtu, true, std::move(clock));
}

Result<Datagrams> start_negotiation(Session& s) {
  reset_control_channel(s.channel_, true, 0);
  s.drop_keys();
  s.pushed_.reset();
  s.pending_push_.reset();
  s.settings_.reset();
  s.renegotiating_ = false;
  s.last_received_ = s.now();

  std::optional<Credentials> credentials;
  if (s.profile_.auth_user_pass) credentials.emplace();
  s.negotiation_.emplace(SessionEngine::new_negotiation(s, 0, false, std::move(credentials)));
  s.key_established_at_ = s.now();

  queue_control_message(s.channel_, kControlHardResetClientV2, 0, {});
  Datagrams out;
  TL_TRY(SessionEngine::flush_into(s, out));
  return out;
}

Result<Datagrams> start_renegotiation(Session& s, bool server_initiated, std::uint8_t key_id) {
  if (s.renegotiating_) return Datagrams{};
  std::uint8_t id;
  if (server_initiated) {
    id = key_id & 7;
  } else if (s.negotiation_) {
    id = static_cast<std::uint8_t>((s.negotiation_->key_id() + 1) & 7);
    if (id == 0) id = 1;
  } else {
    id = 1;
  }
  reset_control_channel(s.channel_, false, id);
  lg().info("openvpn: renegotiating ({}) under key-id {}", server_initiated ? "server initiated" : "reneg-sec elapsed",
            id);

  std::optional<Credentials> credentials;
  if (s.profile_.auth_user_pass) {
    Credentials& c = credentials.emplace();
    if (s.pushed_ && s.pushed_->auth_token) c.password = *s.pushed_->auth_token;
  }
  s.negotiation_.emplace(SessionEngine::new_negotiation(s, id, true, std::move(credentials)));
  s.renegotiating_ = true;

  if (!server_initiated) queue_control_message(s.channel_, kControlSoftResetV1, id, {});
  Datagrams out;
  TL_TRY(SessionEngine::flush_into(s, out));
  return out;
}

Result<Datagrams> handle_control_datagram(Session& s, Bytes datagram) {
  auto unwrapped = unwrap_control_datagram(s.channel_, datagram);
  if (!unwrapped) {
    lg().debug("openvpn: dropping a control datagram: {}", unwrapped.error());
    return Datagrams{};
  }
  ControlPacket& p = *unwrapped;
  // Until the server's hard reset for this client session is accepted,
  // nothing else from a server is taken: a packet of an earlier connection
  // played back now must not take the place of the new server's.
  if (!s.channel_.remote_session_id() && p.opcode != kAckV1 && !s.channel_.is_reset_for_this_session(p)) {
    s.channel_.count_rejection(ControlError::unknown_session());
    lg().debug("openvpn: dropping a control packet (opcode {}) before the server's reset for this session", p.opcode);
    return Datagrams{};
  }
  // Without tls-auth or tls-crypt nothing proves where a datagram came
  // from; only one of the known server session counts as a sign of life.
  bool plain = std::holds_alternative<WrapMode::Plain>(s.channel_.wrap.mode);
  if (!plain || !s.channel_.remote_session_id() || *s.channel_.remote_session_id() == p.session_id) {
    s.last_received_ = s.now();
  }

  Datagrams out;
  if (p.opcode == kAckV1) {
    TL_TRY(SessionEngine::flush_into(s, out));
    return out;
  }
  if (p.opcode == kControlSoftResetV1) {
    if (s.renegotiating_ || (s.established_ && p.key_id == s.live_key_id_)) {
      lg().debug("openvpn: ignoring a soft reset for key-id {} (renegotiating: {})", p.key_id, s.renegotiating_);
    } else {
      out = TL_TRY(start_renegotiation(s, true, p.key_id));
    }
  }
  if (p.opcode == kControlHardResetServerV2 && s.renegotiating_) {
    return fail(session_error({SessionError::Kind::StaleSession, {}}));
  }
  auto ack = build_ack(s.channel_, p);
  if (ack) {
    out.push_back(std::move(*ack));
  } else {
    lg().warn("openvpn: cannot acknowledge a control packet: {}", ack.error());
  }
  for (const ControlPacket& delivered : deliver_in_order(s.channel_, std::move(p))) {
    TL_TRY(SessionEngine::handle_delivered(s, delivered));
  }
  TL_TRY(SessionEngine::flush_into(s, out));
  return out;
}

Result<void> SessionEngine::send_push_request(Session& s) {
  if (!s.negotiation_) return {};
  Negotiation& n = *s.negotiation_;
  if (!n.push_request_due(s.now())) return {};
  if (!n.tls()) return fail("PUSH_REQUEST without a TLS session");
  static constexpr std::string_view kPushRequest{"PUSH_REQUEST\0", 13};
  TL_TRY_CTX(write_control_plaintext(
                 *n.tls(), Bytes(reinterpret_cast<const std::uint8_t*>(kPushRequest.data()), kPushRequest.size())),
             "writing control plaintext");
  TL_TRY(queue_tls_output(s, n));
  n.push_request_sent(s.now());
  if (s.renegotiating_) {
    TL_TRY(complete_connection(s));
    s.renegotiating_ = false;
  }
  return {};
}

Result<Datagrams> session_tick(Session& s, MutBytes scratch) {
  const Duration now = s.now();
  if (s.negotiation_ && s.negotiation_->timed_out(now)) return fail(SessionEngine::negotiation_timeout(s));
  TL_TRY(SessionEngine::send_push_request(s));
  Datagrams out;
  TL_TRY(SessionEngine::flush_into(s, out, true));

  if (!s.established_ || !s.settings_) return out;

  std::uint32_t restart = SessionEngine::pushed_or_profile(s, &OpenVpnProfile::ping_restart).value_or(0);
  if (restart == 0) restart = kDefaultPingRestart;
  if (now - s.last_received_ > std::chrono::seconds(restart)) {
    return fail(session_error({SessionError::Kind::PingTimeout, {}}));
  }

  if (s.outbound_key_id_ != s.live_key_id_ && now - s.key_established_at_ >= kKeySwitchGrace) {
    SessionEngine::switch_outbound_key(s, "the grace for the server to install it has passed");
  }

  std::uint32_t ping = SessionEngine::pushed_or_profile(s, &OpenVpnProfile::ping).value_or(0);
  if (ping != 0 && (!s.last_keepalive_ || whole_seconds(now - *s.last_keepalive_) >= ping)) {
    if (auto& outbound = s.keys_[s.outbound_key_id_]) {
      auto sealed = seal_data_packet(*outbound, kPingPayload, scratch);
      if (sealed) {
        out.emplace_back(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*sealed));
      } else {
        lg().warn("openvpn: cannot build a keep-alive: {}", sealed.error());
      }
    }
    s.last_keepalive_ = now;
  }

  if (!s.renegotiating_) {
    bool due = false;
    if (auto& live = s.keys_[s.live_key_id_]; live && live->last_packet_id() > kRenegotiatePacketId) {
      due = true;
    } else {
      std::uint32_t reneg = SessionEngine::pushed_or_profile(s, &OpenVpnProfile::reneg_sec).value_or(0);
      due = reneg != 0 && whole_seconds(now - s.key_established_at_) >= reneg;
    }
    if (due) {
      auto more = TL_TRY(start_renegotiation(s, false, 0));
      for (auto& d : more) out.push_back(std::move(d));
    }
  }
  return out;
}

Result<std::optional<std::size_t>> encrypt_outbound(Session& s, Bytes packet, MutBytes output) {
  if (!s.established_) return std::optional<std::size_t>{};
  auto& outbound = s.keys_[s.outbound_key_id_];
  if (!outbound) return std::optional<std::size_t>{};
  auto sealed = seal_data_packet(*outbound, packet, output);
  if (sealed) return std::optional<std::size_t>(*sealed);
  // An exhausted key cannot seal, but the renegotiation that replaces it is
  // already under way (it starts long before): the packet is dropped like any
  // other that cannot be sealed, and the tunnel carries on.
  if (!s.encrypt_failure_reported_) {
    lg().warn(
        "openvpn: cannot encrypt an outbound packet ({}) \u2014 further occurrences are only counted, see the "
        "periodic traffic report",
        sealed.error());
    s.encrypt_failure_reported_ = true;
  } else {
    lg().debug("openvpn: cannot encrypt an outbound packet: {}", sealed.error());
  }
  return std::optional<std::size_t>{};
}

Result<std::optional<PacketSlice>> decrypt_inbound(Session& s, Bytes datagram, MutBytes output) {
  if (datagram.empty() || datagram[0] < 24 || datagram[0] > 79) return std::optional<PacketSlice>{};
  std::uint8_t key_id = datagram[0] & 7;
  auto& channel = s.keys_[key_id];
  if (!channel) {
    lg().debug("openvpn: data packet for unknown key-id {}", key_id);
    return std::optional<PacketSlice>{};
  }
  auto opened = open_data_packet(*channel, datagram, output);
  if (opened) {
    s.last_received_ = s.now();
    if (key_id == s.live_key_id_) SessionEngine::switch_outbound_key(s, "the server sends under it");
    return *opened;
  }
  const DataError& e = opened.error();
  if (e.kind() == DataError::Kind::Replay) {
    ++channel->replayed;
  } else {
    ++channel->dropped;
    if (e.kind() == DataError::Kind::Compressed) ++channel->dropped_compression;
  }
  if (e.kind() == DataError::Kind::PacketIdExhausted) return fail(Error::typed(e));
  lg().trace("openvpn: dropped an inbound data packet: {}", e);
  return std::optional<PacketSlice>{};
}

std::optional<std::size_t> build_exit_notification(Session& s, MutBytes output) {
  if (!s.established_) return std::nullopt;
  auto& outbound = s.keys_[s.outbound_key_id_];
  if (!outbound) return std::nullopt;
  auto sealed = seal_data_packet(*outbound, kOccExit, output);
  if (!sealed) return std::nullopt;
  return *sealed;
}

bool pushed_redirect_ipv4(const OpenVpnProfile& pushed) {
  return pushed.redirect_gateway && std::find(pushed.redirect_gateway->begin(), pushed.redirect_gateway->end(),
                                              IpFamily::Ipv4) != pushed.redirect_gateway->end();
}

// ---- key method 2 and control messages ----

std::string key_method2_options(const OpenVpnProfile& profile, bool send_options) {
  if (!send_options) return "V0 UNDEF";
  std::vector<std::string> items{"V4", "dev-type tun"};
  if (profile.framing) {
    switch (*profile.framing) {
      case FramingMode::CompLzo:
        items.emplace_back("comp-lzo");
        break;
      case FramingMode::CompressSwap:
        items.emplace_back("compress");
        break;
      case FramingMode::CompressPrepend:
        items.emplace_back("compress lzo");
        break;
      case FramingMode::Disabled:
      case FramingMode::CompressV2:
        break;
    }
  }
  if (profile.tls_wrap && profile.tls_wrap->second.direction) {
    items.push_back(fmt::format("keydir {}", *profile.tls_wrap->second.direction));
  }
  Cipher cipher = effective_cipher(profile);
  items.push_back(fmt::format("cipher {}", openvpn_name(cipher)));
  items.push_back(fmt::format("auth {}", openvpn_name(profile.digest.value_or(Digest::Sha1))));
  items.push_back(fmt::format("keysize {}", key_size_bits(cipher)));
  if (profile.tls_wrap) items.emplace_back(profile.tls_wrap->first == TlsWrap::Auth ? "tls-auth" : "tls-crypt");
  items.emplace_back("key-method 2");
  items.emplace_back("tls-client");
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

Result<crypto::SecretBuffer> build_key_method2_message(const Session& s, const Negotiation& n) {
  std::string options = key_method2_options(s.profile_, n.send_options());
  const std::optional<Credentials>& credentials = n.credentials();
  const KeySource& key_source = n.key_source();
  std::size_t size = 5 + 48 + 32 + 32 + (options.size() + 3) + kPeerInfo.size() + 3 + 4;
  if (credentials) size += credentials->username.size() + 3 + credentials->password.size() + 3;
  crypto::SecretBuffer buf(size);
  ByteWriter w(buf.span());
  if (!w.u32be(0) || !w.u8(2) || !w.bytes(key_source.pre_master) || !w.bytes(key_source.random1) ||
      !w.bytes(key_source.random2))
    return fail("the key material does not fit the key-method-2 message");
  TL_TRY(write_string(w, options, "options string"));
  if (credentials) {
    TL_TRY(write_string(w, credentials->username, "username"));
    TL_TRY(write_string(w, credentials->password, "password"));
  } else if (!w.u16be(0) || !w.u16be(0)) {
    return fail("the empty credentials do not fit the key-method-2 message");
  }
  TL_TRY(write_string(w, kPeerInfo, "peer info"));
  buf.resize(w.size());
  return buf;
}

Result<void> SessionEngine::on_tls_established(Session& s) {
  if (!s.negotiation_) return fail("TLS established without a negotiation");
  Negotiation& n = *s.negotiation_;
  n.key_exchange_written();
  crypto::SecretBuffer message = TL_TRY(build_key_method2_message(s, n));
  if (!n.tls()) return fail("TLS established without a TLS session");
  lg().info("openvpn: control channel TLS up ({})", describe_tls_session(*n.tls()));
  TL_TRY_CTX(write_control_plaintext(*n.tls(), message.span()), "writing control plaintext");
  return queue_tls_output(s, n);
}

// Takes the first complete control message off the buffer and handles it;
// false in the result when there was none.
Result<bool> SessionEngine::handle_next_message(Session& s) {
  Negotiation& n = *s.negotiation_;
  auto message = next_control_text(n.plaintext());
  if (!message) return false;
  n.consume_plaintext(message->size);
  auto r = handle_control_message(s, message->text);
  if (!r) return fail(std::move(r).error());
  return true;
}

Result<void> SessionEngine::handle_messages_in_buffer(Session& s) {
  while (s.negotiation_) {
    if (!TL_TRY(handle_next_message(s))) break;
  }
  return {};
}

// Fails once the server has sent more control plaintext than a message or
// the key-method-2 reply can hold without ending it.
Result<void> SessionEngine::check_unfinished_plaintext(const Session& s) {
  if (s.negotiation_ && s.negotiation_->plaintext().size() > kMaxUnfinishedPlaintext)
    return failf("the server sent more than {} bytes of control data without ending a message",
                 kMaxUnfinishedPlaintext);
  return {};
}

namespace {

constexpr std::array<std::uint8_t, 5> kReplyStart = {0, 0, 0, 0, 2};
// The reply's fixed part: its start, two randoms and the options length.
constexpr std::size_t kReplyHead = kReplyStart.size() + 32 + 32 + 2;

}  // namespace

KeyMethod2Reply::~KeyMethod2Reply() {
  crypto::secure_wipe(random1);
  crypto::secure_wipe(random2);
}

bool begins_as_key_method2_reply(Bytes plaintext) {
  const std::size_t head = std::min(plaintext.size(), kReplyStart.size());
  return std::equal(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(head), kReplyStart.begin());
}

std::optional<KeyMethod2Reply> parse_key_method2_reply(Bytes plaintext) {
  ByteReader r(plaintext);
  KeyMethod2Reply reply;
  std::uint16_t options_len = 0;
  Bytes options;
  if (!begins_as_key_method2_reply(plaintext) || !r.skip(kReplyStart.size()) || !r.array(reply.random1) ||
      !r.array(reply.random2) || !r.u16be(options_len) || !r.bytes(options_len, options))
    return std::nullopt;
  reply.options = std::string(lossy_utf8(options).view());
  while (!reply.options.empty() && reply.options.back() == '\0') reply.options.pop_back();
  reply.size = kReplyHead + options_len;
  return reply;
}

std::optional<ControlText> next_control_text(Bytes plaintext) {
  const auto zero = std::find(plaintext.begin(), plaintext.end(), std::uint8_t{0});
  if (zero == plaintext.end()) return std::nullopt;
  const auto len = static_cast<std::size_t>(zero - plaintext.begin());
  return ControlText{lossy_utf8(plaintext.first(len)), len + 1};
}

Result<void> SessionEngine::handle_control_plaintext(Session& s, Bytes bytes) {
  if (!s.negotiation_) return fail("control data without a negotiation");
  s.negotiation_->append_plaintext(bytes);
  if (s.negotiation_->state() == NegotiationState::KeyExchangeSent) {
    Negotiation& n = *s.negotiation_;
    // Text before the reply: one message per call.
    if (!begins_as_key_method2_reply(n.plaintext())) {
      if (auto handled = handle_next_message(s); !handled) return fail(std::move(handled).error());
      return check_unfinished_plaintext(s);
    }
    auto reply = parse_key_method2_reply(n.plaintext());
    if (!reply) return {};
    lg().debug("openvpn: server options: {}", reply->options);
    n.take_reply(reply->random1, reply->random2, s.now());
    n.consume_plaintext(reply->size);
    TL_TRY(send_push_request(s));
  }
  TL_TRY(handle_messages_in_buffer(s));
  return check_unfinished_plaintext(s);
}

Result<void> handle_control_plaintext(Session& s, Bytes bytes) {
  return SessionEngine::handle_control_plaintext(s, bytes);
}

std::vector<std::string> redact_auth_token(const std::vector<std::string_view>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    std::string_view t = text::trim(item);
    // Split as the PUSH_REPLY reader splits an item, at any Unicode white
    // space, so that whatever it takes for the token is hidden here.
    const auto words = text::split_unicode_space(item);
    if (!words.empty() && words.front() == "auth-token") {
      out.emplace_back("auth-token <redacted>");
    } else {
      out.emplace_back(t);
    }
  }
  return out;
}

namespace {

std::string redacted_for_log(std::string_view message) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = message.find(',', start);
    items.push_back(message.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string out;
  auto redacted = redact_auth_token(items);
  for (std::size_t i = 0; i < redacted.size(); ++i) {
    if (i) out += ',';
    out += redacted[i];
  }
  return out;
}

// Whether an item of a PUSH_REPLY announces that another message follows,
// split as the PUSH_REPLY reader splits items.
bool is_continuation_item(std::string_view item) {
  const auto words = text::split_unicode_space(item);
  return words.size() >= 2 && words[0] == "push-continuation" && words[1] == "2";
}

// Appends the comma-separated items of one PUSH_REPLY message to `joined`,
// after a comma when it holds some already, leaving out the items that
// announce a continuation; true when there was one.
bool append_push_items(crypto::SecretString& joined, std::string_view message) {
  bool continued = false;
  for (std::size_t start = 0; start <= message.size();) {
    const std::size_t comma = std::min(message.find(',', start), message.size());
    const std::string_view item = message.substr(start, comma - start);
    start = comma + 1;
    if (is_continuation_item(item)) {
      continued = true;
      continue;
    }
    if (!joined.empty()) joined.push_back(',');
    joined.append(item);
  }
  return continued;
}

}  // namespace

Result<void> handle_control_message(Session& s, std::string_view text) {
  if (text.starts_with("AUTH_FAILED")) {
    // Only the first negotiation can be retried without the options string;
    // a renegotiation's failure is final and says so.
    bool retryable = s.negotiation_ && s.negotiation_->send_options() && !s.negotiation_->renegotiation();
    return fail(
        session_error({retryable ? SessionError::Kind::AuthFailedRetryable : SessionError::Kind::AuthFailed, {}}));
  }
  if (text.starts_with("RESTART") || text.starts_with("HALT")) {
    return fail(session_error({SessionError::Kind::ServerShutdown, std::string(text)}));
  }
  if (text.starts_with("INFO")) {
    lg().debug("openvpn: server info: {}", text);
    return {};
  }
  if (!s.negotiation_ || s.negotiation_->state() != NegotiationState::PushRequested) return {};

  // A continuation is joined to what came before it; the joined text is
  // read once, when its last part is in.
  std::optional<crypto::SecretString> pending = std::move(s.pending_push_);
  s.pending_push_.reset();
  if (!pending && !text.starts_with("PUSH_REPLY,")) {
    lg().debug("openvpn: ignoring control message {}", text);
    return {};
  }
  lg().debug("openvpn: PUSH_REPLY: {}", redacted_for_log(text));
  const std::size_t joined_size = (pending ? pending->size() + 1 : 0) + text.size();
  if (joined_size > kMaxPushReply)
    return failf("the server's PUSH_REPLY, with its continuations, is longer than {} bytes", kMaxPushReply);
  crypto::SecretString message = pending ? std::move(*pending) : crypto::SecretString();
  if (append_push_items(message, text)) {
    s.pending_push_ = std::move(message);
    return {};
  }
  auto parsed = parse_push_reply(message);
  if (!parsed) return failf("cannot parse PUSH_REPLY: {}", parsed.error());
  OpenVpnProfile& pushed = *parsed;
  if (!pushed.ipv4 && !pushed.ipv6) return fail(session_error({SessionError::Kind::NoRouting, {}}));
  // The token goes back as the password of every renegotiation: one that
  // cannot be written there is refused now, not at the first renegotiation.
  if (pushed.auth_token && pushed.auth_token->size() > kMaxKeyMethod2Text)
    return failf("the server pushed an auth-token of {} bytes, longer than the {} that can be sent back",
                 pushed.auth_token->size(), kMaxKeyMethod2Text);
  if (pushed.compression == Compression::Lzo || pushed.compression == Compression::Other) {
    lg().warn(
        "openvpn: the server enabled compression this client cannot decompress; compressed packets will be dropped");
  }
  std::optional<net::Ipv4Addr> address;
  if (pushed.ipv4) address = pushed.ipv4->address;
  std::optional<std::string> cipher_name;
  if (pushed.cipher) cipher_name = std::string(openvpn_name(*pushed.cipher));
  lg().info("openvpn: PUSH_REPLY accepted (address {}, cipher {}, peer-id {}, dns {})", dbg(address), dbg(cipher_name),
            dbg(pushed.peer_id), dbg(pushed.dns_servers));
  s.pushed_ = std::move(pushed);
  return SessionEngine::complete_connection(s);
}

Result<void> SessionEngine::complete_connection(Session& s) {
  if (!s.pushed_) return fail("completing a connection without a PUSH_REPLY");
  if (!s.channel_.remote_session_id()) return fail("completing a connection without a remote session id");
  if (!s.negotiation_) return fail("completing a connection without a negotiation");
  Negotiation& n = *s.negotiation_;
  if (!n.server_random1()) return fail("missing the server's first random");
  if (!n.server_random2()) return fail("missing the server's second random");

  KeyBlock block =
      derive_key_block(n.key_source().pre_master, n.key_source().random1, n.key_source().random2, *n.server_random1(),
                       *n.server_random2(), s.channel_.local_session_id(), *s.channel_.remote_session_id());

  const OpenVpnProfile& pushed = *s.pushed_;
  Cipher cipher = pushed.cipher ? *pushed.cipher : effective_cipher(s.profile_);
  Digest digest = s.profile_.digest.value_or(Digest::Sha1);
  std::uint32_t peer_id = pushed.peer_id.value_or(kNoPeerId);
  FramingMode framing = pushed.framing ? *pushed.framing : s.profile_.framing.value_or(FramingMode::Disabled);
  Compression compression =
      pushed.compression ? *pushed.compression : s.profile_.compression.value_or(Compression::Disabled);
  std::uint16_t mtu = s.profile_.tun_mtu ? *s.profile_.tun_mtu : pushed.tun_mtu.value_or(s.default_mtu_);
  mtu = std::clamp<std::uint16_t>(mtu, 1280, 1500);

  // A key still waiting for the server's first packet when the next
  // negotiation completes has long been installed there.
  switch_outbound_key(s, "a newer key is ready");
  // Outbound data stays under the previous key until the server shows it
  // holds the new one (decrypt_inbound, session_tick).
  DataChannel key = new_data_channel(n.key_id(), cipher, digest, block, peer_id, framing, compression, mtu);
  crypto::secure_wipe(block.bytes);
  n.complete();
  if (s.put_into_effect(std::move(key), NegotiatedSettings{pushed, peer_id, mtu, compression, framing, cipher})) {
    lg().info("openvpn: tunnel established (cipher {}, framing {}, mtu {})", openvpn_name(cipher), to_name(framing),
              mtu);
  }
  return {};
}

}  // namespace tarnlink::openvpn
