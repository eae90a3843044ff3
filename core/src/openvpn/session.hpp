// The OpenVPN client protocol engine of one connection.
//
// A `Session` owns the reliable control channel, the negotiation in flight
// (reset, TLS, key method 2, PUSH_REQUEST/PUSH_REPLY), the data-channel keys
// by key id and the options the server pushed, and runs every protocol
// timer. It does no I/O and starts no threads: callers hand it received
// datagrams and clock ticks, and send the datagrams it returns, in order,
// before the next call. It reads time only through its injected clock.
//
// Not thread-safe: a running tunnel keeps it behind one mutex.
//
// Functions return `Result<T>`; an outcome the caller acts on (credentials
// refused, server shutdown, a time-out, no routing, a stale session) is a
// typed `SessionError` at the bottom of the chain (`as_session_error`).
// Stray, forged or replayed datagrams are no error: they are dropped and
// counted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "crypto/memory.hpp"
#include "openvpn/channel.hpp"
#include "openvpn/config.hpp"
#include "openvpn/dataplane.hpp"
#include "openvpn/tls.hpp"

namespace tarnlink::openvpn {

// Why a session ended, at the bottom of its error chain.
struct SessionError {
  enum class Kind {
    AuthFailed,
    AuthFailedRetryable,
    ServerShutdown,
    NegotiationTimeout,
    PingTimeout,
    NoRouting,
    StaleSession
  };
  Kind kind = Kind::AuthFailed;
  // The server's message of a ServerShutdown.
  std::string message;

  bool operator==(const SessionError&) const = default;
};
std::string_view to_name(SessionError::Kind kind);
Error session_error(SessionError e);
// The SessionError at the bottom of `e`'s chain, if there is one.
const SessionError* as_session_error(const Error& e);

enum class NegotiationState { AwaitingReset, Handshaking, KeyExchangeSent, PushRequested, Established };
std::string_view to_name(NegotiationState s);

// The client's key material of one negotiation; wiped when released.
struct KeySource {
  std::array<std::uint8_t, 48> pre_master{};
  std::array<std::uint8_t, 32> random1{};
  std::array<std::uint8_t, 32> random2{};
  KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  KeySource(KeySource&&) = default;
  KeySource& operator=(KeySource&&) = default;
  ~KeySource();
};

struct Credentials {
  std::string username;
  crypto::SecretString password;
};

// One handshake under one key id. A session owns the one it runs and
// shows it only for reading; only the session engine moves it on, by the
// operations below, in this order: AwaitingReset; Handshaking once TLS is
// started on the server's reset; KeyExchangeSent once the client's
// key-method-2 message is written; PushRequested once the server's reply is
// taken, its randoms and the first PUSH_REQUEST with it; Established once
// its key is in effect. Anyone may make one, with fresh key material, and
// hand it to `build_key_method2_message`.
class Negotiation {
 public:
  // A negotiation under `key_id` (0..7), started at `started`.
  Negotiation(std::uint8_t key_id, bool renegotiation, bool send_options, std::optional<Credentials> credentials,
              Duration started);
  Negotiation(Negotiation&&) = default;
  Negotiation& operator=(Negotiation&& other) noexcept;  // the replaced randoms are wiped
  ~Negotiation();                                        // wipes the server randoms

  NegotiationState state() const { return state_; }
  std::uint8_t key_id() const { return key_id_; }
  // Made by a renegotiation: it has 120 s to complete, not 30 s.
  bool renegotiation() const { return renegotiation_; }
  // Whether the key-method-2 message carries the options string.
  bool send_options() const { return send_options_; }
  // Whether the client's key-method-2 message has been written.
  bool key_exchange_sent() const { return state_ >= NegotiationState::KeyExchangeSent; }
  const std::optional<Credentials>& credentials() const { return credentials_; }
  const KeySource& key_source() const { return key_source_; }
  // The server's randoms, from its reply.
  const std::optional<std::array<std::uint8_t, 32>>& server_random1() const { return server_random1_; }
  const std::optional<std::array<std::uint8_t, 32>>& server_random2() const { return server_random2_; }
  // The server's control plaintext received and not yet consumed.
  Bytes plaintext() const { return plaintext_; }
  // Whether it has run out of time at `now`: not yet established, an
  // initial negotiation more than 10 s after its start without the server's
  // reset, or any more than 30 s (a renegotiation 120 s) after its start.
  bool timed_out(Duration now) const;

 private:
  friend struct SessionEngine;
  friend struct SessionTestAccess;

  // Handshaking, over `tls`.
  void start_tls(TlsSession tls);
  TlsSession* tls() { return tls_ ? &*tls_ : nullptr; }
  // KeyExchangeSent.
  void key_exchange_written() { state_ = NegotiationState::KeyExchangeSent; }
  // PushRequested, with the server's randoms; the first PUSH_REQUEST is due
  // at once.
  void take_reply(const std::array<std::uint8_t, 32>& random1, const std::array<std::uint8_t, 32>& random2,
                  Duration now);
  bool push_request_due(Duration now) const;
  void push_request_sent(Duration now);
  // Established.
  void complete() { state_ = NegotiationState::Established; }
  void append_plaintext(Bytes bytes);
  // Removes the first `n` bytes of the plaintext, wiping them and the
  // places the rest moved away from.
  void consume_plaintext(std::size_t n);

  std::optional<TlsSession> tls_;
  crypto::SecretBytes plaintext_;  // wiped as it is consumed, grows and goes
  std::optional<Credentials> credentials_;
  KeySource key_source_;
  std::optional<std::array<std::uint8_t, 32>> server_random1_;
  std::optional<std::array<std::uint8_t, 32>> server_random2_;
  bool send_options_ = true;
  Duration started_{};
  std::optional<Duration> next_push_request_;
  bool renegotiation_ = false;
  NegotiationState state_ = NegotiationState::AwaitingReset;
  std::uint8_t key_id_ = 0;
};

// What a completed negotiation put into effect.
struct NegotiatedSettings {
  OpenVpnProfile options;
  std::uint32_t peer_id = kNoPeerId;
  std::uint16_t mtu = 1500;
  Compression compression = Compression::Disabled;
  FramingMode framing = FramingMode::Disabled;
  Cipher cipher = Cipher::Aes128Cbc;
};

using Datagrams = std::vector<std::vector<std::uint8_t>>;

// The counters of one data-channel key: inbound datagrams refused (those
// refused for compression among them) and replays.
struct DataCounters {
  std::uint64_t dropped = 0;
  std::uint64_t dropped_compression = 0;
  std::uint64_t replayed = 0;
};

class Session {
 public:
  // Whether a negotiation has completed: the live key exists and the
  // settings are in effect.
  bool established() const { return established_; }
  // What the last completed negotiation put into effect; present exactly
  // when the session is established.
  const std::optional<NegotiatedSettings>& settings() const { return settings_; }
  // The options of the last accepted PUSH_REPLY.
  const std::optional<OpenVpnProfile>& pushed() const { return pushed_; }
  // The negotiation in flight or last completed.
  const std::optional<Negotiation>& negotiation() const { return negotiation_; }
  const ControlChannel& channel() const { return channel_; }
  bool renegotiating() const { return renegotiating_; }
  // The key of the last completed negotiation.
  std::uint8_t live_key_id() const { return live_key_id_; }
  // The key outbound data is sealed under: the live key, or after a
  // renegotiation the previous one (then the newest retired key) until the
  // server shows it holds the live key (its first authenticated data packet
  // under it) or a short grace has passed since the live key's install.
  std::uint8_t outbound_key_id() const { return outbound_key_id_; }
  // The retired keys still accepted inbound, oldest first (at most one).
  const std::vector<std::uint8_t>& retired_key_ids() const { return retired_keys_; }
  // The key under `key_id` (0..7), or nothing.
  const DataChannel* key(std::uint8_t key_id) const {
    return key_id < keys_.size() && keys_[key_id] ? &*keys_[key_id] : nullptr;
  }
  // The live key's counters; zeros before establishment.
  DataCounters live_key_counters() const {
    const DataChannel* live = established_ ? key(live_key_id_) : nullptr;
    if (!live) return {};
    return {live->dropped, live->dropped_compression, live->replayed};
  }
  // When the last authentic datagram arrived, and when the first
  // negotiation completed (monotonic clock).
  Duration last_received() const { return last_received_; }
  std::optional<Duration> established_at() const { return established_at_; }
  Duration now() const { return clock_->monotonic(); }

 private:
  // The engine's functions below change a session; session.cpp's own steps
  // and helpers do so as members of SessionEngine. Tests that need a state
  // only a server reaches define SessionTestAccess.
  friend struct SessionEngine;
  friend struct SessionTestAccess;
  friend Result<Session> create_session(OpenVpnProfile, std::uint16_t, bool, std::shared_ptr<Clock>);
  friend Result<Datagrams> start_negotiation(Session&);
  friend Result<Datagrams> start_renegotiation(Session&, bool, std::uint8_t);
  friend Result<Datagrams> handle_control_datagram(Session&, Bytes);
  friend Result<Datagrams> session_tick(Session&, MutBytes);
  friend Result<std::optional<std::size_t>> encrypt_outbound(Session&, Bytes, MutBytes);
  friend Result<std::optional<PacketSlice>> decrypt_inbound(Session&, Bytes, MutBytes);
  friend std::optional<std::size_t> build_exit_notification(Session&, MutBytes);
  friend Result<void> handle_control_message(Session&, std::string_view);
  friend Result<crypto::SecretBuffer> build_key_method2_message(const Session&, const Negotiation&);

  // Puts a completed negotiation's key and settings into effect: the key
  // becomes the live key (see install_key), the session is established and
  // the live key's time starts now. True for the session's first.
  bool put_into_effect(DataChannel key, NegotiatedSettings settings);
  // The one place keys change, and the rule they keep: the keys held are the
  // live key and at most one retired key, the previous live one; outbound
  // data goes under the live key or that retired key.
  //
  // Installs `key` as the live key under its key id. The previous live key
  // is retired (an older retired key goes) and stays the outbound key until
  // `move_outbound_to_live`; the first key is outbound at once.
  void install_key(DataChannel key);
  // Drops every key, for a new first negotiation.
  void drop_keys();
  void move_outbound_to_live() { outbound_key_id_ = live_key_id_; }

  std::optional<Negotiation> negotiation_;
  OpenVpnProfile profile_;
  ControlChannel channel_;
  std::shared_ptr<const TlsClientConfig> tls_config_;
  // The data-channel keys by key id (0..7); see install_key.
  std::array<std::optional<DataChannel>, 8> keys_;
  bool established_ = false;
  std::uint8_t live_key_id_ = 0;
  std::uint8_t outbound_key_id_ = 0;
  std::vector<std::uint8_t> retired_keys_;  // oldest first
  std::optional<OpenVpnProfile> pushed_;
  std::optional<crypto::SecretString> pending_push_;
  std::optional<NegotiatedSettings> settings_;
  Duration last_received_{};
  Duration key_established_at_{};
  std::optional<Duration> last_keepalive_;
  std::optional<Duration> established_at_;
  // The caller's MTU for a tunnel that neither the profile nor the push
  // sets (`create_session`).
  std::uint16_t default_mtu_ = 0;
  bool send_options_ = true;
  bool renegotiating_ = false;
  bool encrypt_failure_reported_ = false;
  std::shared_ptr<Clock> clock_;
};

// A session for `profile` (the TLS configuration and the control channel's
// protection are made here). `clock` defaults to the system's.
Result<Session> create_session(OpenVpnProfile profile, std::uint16_t default_mtu, bool send_options,
                               std::shared_ptr<Clock> clock = nullptr);
Result<Session> create_session_with_defaults(OpenVpnProfile profile, std::uint16_t default_mtu,
                                             std::shared_ptr<Clock> clock = nullptr);

// The first negotiation: a new control session and the client's hard reset.
Result<Datagrams> start_negotiation(Session& session);
// A renegotiation under `key_id` (server-initiated) or the next key id.
Result<Datagrams> start_renegotiation(Session& session, bool server_initiated, std::uint8_t key_id);
// One received datagram of a control opcode.
Result<Datagrams> handle_control_datagram(Session& session, Bytes datagram);
// The periodic timer step; `scratch` holds one sealed keep-alive.
Result<Datagrams> session_tick(Session& session, MutBytes scratch);

// Seals one IP packet with the outbound key into `output`; nothing when there
// is no key yet or the packet cannot be sealed (counted by the caller).
Result<std::optional<std::size_t>> encrypt_outbound(Session& session, Bytes packet, MutBytes output);
// Opens one data datagram into `output`; the IP packet's place in `output`,
// or nothing (a keep-alive, an unknown key id, a refused packet).
Result<std::optional<PacketSlice>> decrypt_inbound(Session& session, Bytes datagram, MutBytes output);
// The sealed exit notification, or nothing before establishment.
std::optional<std::size_t> build_exit_notification(Session& session, MutBytes output);

bool pushed_redirect_ipv4(const OpenVpnProfile& pushed);

// Key method 2 and the control messages that follow it: the server's TLS
// plaintext of the negotiation in flight, and one control message of it
// (without its zero). An accepted PUSH_REPLY puts the negotiation into
// effect.
Result<void> handle_control_plaintext(Session& session, Bytes bytes);
Result<void> handle_control_message(Session& session, std::string_view text);
// The client's key-method-2 message of `negotiation` under the session's
// profile; fails when a text of it is too long for its 16-bit length.
Result<crypto::SecretBuffer> build_key_method2_message(const Session& session, const Negotiation& negotiation);
// The options string of the key-method-2 message.
std::string key_method2_options(const OpenVpnProfile& profile, bool send_options);
// Items of a comma-split text for logging: trimmed, auth-token values hidden
// (the item's first word, as the PUSH_REPLY reader splits it, is auth-token).
std::vector<std::string> redact_auth_token(const std::vector<std::string_view>& items);

// The pieces of the server's TLS plaintext the functions above read.
//
// The server's key-method-2 reply at the start of the plaintext; its
// randoms are wiped when released.
struct KeyMethod2Reply {
  std::array<std::uint8_t, 32> random1{};
  std::array<std::uint8_t, 32> random2{};
  // The server's options (invalid UTF-8 replaced, trailing zeros removed).
  std::string options;
  // The bytes it takes at the start of the plaintext.
  std::size_t size = 0;
  KeyMethod2Reply() = default;
  KeyMethod2Reply(const KeyMethod2Reply&) = delete;
  KeyMethod2Reply& operator=(const KeyMethod2Reply&) = delete;
  KeyMethod2Reply(KeyMethod2Reply&&) = default;
  KeyMethod2Reply& operator=(KeyMethod2Reply&&) = default;
  ~KeyMethod2Reply();
};
// Whether `plaintext` begins, as far as it goes, as a key-method-2 reply
// rather than as a text message.
bool begins_as_key_method2_reply(Bytes plaintext);
// The reply at the start of `plaintext`; nothing while it is incomplete.
std::optional<KeyMethod2Reply> parse_key_method2_reply(Bytes plaintext);

// The first zero-terminated control message of `plaintext`: its text
// (invalid UTF-8 replaced) and the bytes it takes with its zero; nothing
// while there is no zero byte.
struct ControlText {
  crypto::SecretString text;
  std::size_t size = 0;
};
std::optional<ControlText> next_control_text(Bytes plaintext);

}  // namespace tarnlink::openvpn

template <>
struct fmt::formatter<tarnlink::openvpn::SessionError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const tarnlink::openvpn::SessionError& e, Ctx& ctx) const {
    using K = tarnlink::openvpn::SessionError::Kind;
    switch (e.kind) {
      case K::AuthFailed:
        return fmt::format_to(ctx.out(), "the server rejected the credentials (AUTH_FAILED)");
      case K::AuthFailedRetryable:
        return fmt::format_to(ctx.out(), "the server rejected the client options; retrying without them");
      case K::ServerShutdown:
        return fmt::format_to(ctx.out(), "the server asked the client to disconnect ({})", e.message);
      case K::NegotiationTimeout:
        return fmt::format_to(ctx.out(), "the negotiation timed out");
      case K::PingTimeout:
        return fmt::format_to(ctx.out(), "the server stopped responding");
      case K::NoRouting:
        return fmt::format_to(ctx.out(), "the server pushed no usable address");
      case K::StaleSession:
        return fmt::format_to(ctx.out(), "the server restarted the session mid-negotiation");
    }
    return ctx.out();
  }
};
