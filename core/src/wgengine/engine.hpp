// A WireGuard session with one peer: the protocol engine that the packet
// pump drives. It turns IP packets into transport datagrams and back, runs
// the Noise_IKpsk2 handshake as initiator and responder, handles cookie
// replies, rekeys and expires keys on its timers, and queues packets until
// a session exists. It never touches sockets or the TUN device: every
// operation writes into a caller-supplied buffer and says what to do with it.
//
// Not thread-safe: the caller serialises all calls. Encapsulate and
// decapsulate of transport data neither allocate nor lock.
//
// Every operation returns `Outcome`, a `Result<Output>` whose cause is a
// typed `wg::EngineError` (error.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "wgengine/error.hpp"
#include "wgengine/handshake.hpp"
#include "wgengine/noise.hpp"

namespace tarnlink::wg {

// Protocol constants; overridable so that tests can reach the limits.
struct Limits {
  std::uint64_t rekey_after_messages = std::uint64_t{1} << 60;
  std::uint64_t reject_after_messages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
  Duration rekey_after_time = std::chrono::seconds(120);
  Duration reject_after_time = std::chrono::seconds(180);
  Duration rekey_attempt_time = std::chrono::seconds(90);
  Duration rekey_timeout = std::chrono::seconds(5);
  Duration rekey_jitter_max = std::chrono::milliseconds(333);
  Duration keepalive_timeout = std::chrono::seconds(10);
  Duration cookie_lifetime = std::chrono::seconds(120);
  std::size_t max_queued_packets = 256;
};

struct SessionConfig {
  Key static_private{};
  Key peer_public{};
  std::optional<Key> preshared_key;
  std::optional<std::uint16_t> persistent_keepalive_seconds;
  // Upper 24 bits of every local index this session hands out; the low
  // 8 bits rotate per handshake.
  std::uint32_t session_index = 0;
  std::shared_ptr<Clock> clock;  // SystemClock when null
  Limits limits{};
};

// What the caller does with an operation's output.
enum class Action : std::uint8_t {
  Done,             // nothing to do
  WriteToNetwork,   // send Output::data to the peer
  WriteToTunnelV4,  // write Output::data (an IPv4 packet) to the TUN device
  WriteToTunnelV6,  // write Output::data (an IPv6 packet) to the TUN device
};

struct Output {
  Action action = Action::Done;
  std::span<std::uint8_t> data;  // points into the caller's destination buffer
};

// Every operation gives an Output or the program's Error, whose cause is
// an `EngineError` (`error().as<EngineError>()`).
using Outcome = Result<Output>;

struct Stats {
  std::optional<Duration> since_last_handshake;  // absent before the first
  std::uint64_t tx_bytes = 0;                    // IP packet bytes sent in transport messages
  std::uint64_t rx_bytes = 0;                    // IP packet bytes received in transport messages
};

// Largest buffer the pump uses; MTU 1420 packets fit with room to spare.
inline constexpr std::size_t kMaxDatagram = 1700;
// Transport message overhead: header (16) + tag (16), plus up to 15 of padding.
inline constexpr std::size_t kDataOverhead = 32;

class Session {
 public:
  static Result<std::unique_ptr<Session>> create(const SessionConfig& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A fresh handshake initiation, or Done when one went out less than
  // REKEY_TIMEOUT ago and `force_resend` is false.
  Outcome format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend);

  // Encrypts an IP packet for the peer. Without a usable session the packet
  // is queued and a handshake initiation is returned (or Done while one is
  // in flight).
  Outcome encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst);

  // Processes a datagram from the peer. An empty datagram returns the next
  // pending datagram (queued packets, a due handshake), or Done; call it
  // again after every WriteToNetwork result until it returns Done.
  Outcome decapsulate(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> dst);

  // Runs the timers; call a few times a second. ConnectionExpired means
  // handshakes gave up and the session must be re-established.
  Outcome update_timers(std::span<std::uint8_t> dst);

  Stats stats() const;

  const Key& public_key() const { return id_.public_key; }

 private:
  struct Keypair;
  struct Handshake;

  explicit Session(const SessionConfig& config);

  Outcome send_initiation(std::span<std::uint8_t> dst, Duration now, bool force);
  Outcome seal(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, Duration now);
  Outcome flush_one(std::span<std::uint8_t> dst, Duration now);
  Outcome on_initiation(Bytes datagram, std::span<std::uint8_t> dst, Duration now);
  Outcome on_response(Bytes datagram, std::span<std::uint8_t> dst, Duration now);
  Outcome on_cookie(Bytes datagram, Duration now);
  Outcome on_data(Bytes datagram, std::span<std::uint8_t> dst, Duration now);

  Keypair* usable_for_send(Duration now);
  // Appends mac1 and mac2 to the handshake message written so far into
  // `w` (remembering mac1 and the sender index for a cookie reply).
  void write_macs(ByteWriter& w, Duration now);
  std::uint32_t next_local_index();
  Timestamp next_timestamp();
  void enqueue(std::span<const std::uint8_t> packet);
  void handshake_completed(Duration now);
  void authenticated_received(Duration now);
  void clear_all();

  Identity id_;
  Limits limits_;
  std::shared_ptr<Clock> clock_;
  std::optional<Duration> persistent_interval_;
  std::uint32_t index_base_;
  std::uint8_t index_counter_ = 0;

  std::unique_ptr<Handshake> handshake_;  // our initiation in flight
  std::unique_ptr<Keypair> current_, previous_, next_;

  Timestamp last_sent_timestamp_{};
  Timestamp greatest_received_timestamp_{};
  std::uint32_t last_mac1_index_ = 0;  // sender index of our last handshake message
  Mac last_mac1_{};                    // and its mac1, the cookie reply's AD
  bool sent_handshake_message_ = false;
  std::optional<Mac> cookie_;
  Duration cookie_received_at_{};

  // Transmit queue for packets waiting for a session: a ring of reusable
  // buffers.
  std::vector<std::vector<std::uint8_t>> queue_;
  std::size_t queue_head_ = 0;
  std::size_t queue_size_ = 0;

  bool initiation_due_ = false;
  std::optional<Duration> attempts_started_;
  std::optional<Duration> retransmit_at_;
  std::optional<Duration> keepalive_at_;
  std::optional<Duration> new_handshake_at_;
  std::optional<Duration> persistent_at_;
  std::optional<Duration> zero_keys_at_;
  std::optional<Duration> last_handshake_at_;

  std::uint64_t tx_bytes_ = 0;
  std::uint64_t rx_bytes_ = 0;
};

}  // namespace tarnlink::wg
