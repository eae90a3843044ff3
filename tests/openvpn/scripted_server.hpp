// An OpenVPN server played in process for the session tests: our own
// control channel from the server's side, an OpenSSL server over memory
// BIOs, key method 2 from the server's side, PUSH_REPLY, and data channels
// keyed with the server's half of every key block. Each step is scripted
// by the test through `Options` and the hooks below; time comes from the
// same fake clock as the client's.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "crypto/random.hpp"
#include "openvpn/channel.hpp"
#include "openvpn/crypto.hpp"
#include "openvpn/dataplane.hpp"
#include "openvpn/session.hpp"
#include "support/test_pki.hpp"

namespace tarnlink::openvpn::testing {

struct ServerPki {
  tarnlink::testing::TestCert ca = tarnlink::testing::make_ca("Scripted CA");
  tarnlink::testing::TestCert server = tarnlink::testing::make_leaf("server", ca, tarnlink::testing::Eku::ServerAuth);
};

inline const ServerPki& server_pki() {
  static const ServerPki p;
  return p;
}

class ScriptedServer {
 public:
  struct Options {
    std::optional<std::pair<TlsWrap, StaticKey>> wrap;  // the server's key, direction 0
    std::optional<Digest> digest;
    // The control messages answering PUSH_REQUEST, each sent with its zero.
    std::vector<std::string> push_replies{"PUSH_REPLY,ifconfig 10.8.0.6 255.255.255.0,peer-id 3,cipher AES-256-GCM"};
    // Sent in place of the key-method-2 reply, when set.
    std::optional<std::string> instead_of_reply;
  };

  ScriptedServer(std::shared_ptr<FakeClock> clock, Options options)
      : clock_(std::move(clock)), options_(std::move(options)) {
    auto ch = new_control_channel(options_.wrap, options_.digest, 0x65000000);
    EXPECT_TRUE(ch.has_value());
    channel_ = std::move(*ch);
  }
  ~ScriptedServer() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Takes the client's datagrams and answers the server's.
  Datagrams receive(const Datagrams& from_client) {
    Datagrams out;
    for (const auto& d : from_client) handle(d, out);
    flush(out);
    return out;
  }
  // Datagrams due by time alone (re-sends).
  Datagrams tick() {
    Datagrams out;
    flush(out);
    return out;
  }

  // A server-initiated renegotiation under `key_id`.
  Datagrams soft_reset(std::uint8_t key_id) {
    begin_key(key_id);
    queue_control_message(channel_, kControlSoftResetV1, key_id, {});
    Datagrams out;
    flush(out);
    return out;
  }
  // A hard reset from a restarted server.
  Datagrams hard_reset() {
    queue_control_message(channel_, kControlHardResetServerV2, key_id_, {});
    Datagrams out;
    flush(out);
    return out;
  }
  // The hard reset of the server started again: a new session id and the
  // wrapper time `wrap_time` (the first session's is 0x65000000).
  Datagrams restart(std::uint32_t wrap_time) {
    auto ch = new_control_channel(options_.wrap, options_.digest, wrap_time);
    EXPECT_TRUE(ch.has_value());
    if (channel_.remote_session_id()) ch->accept_server_session(*channel_.remote_session_id());
    channel_ = std::move(*ch);
    begin_key(0);
    return hard_reset();
  }
  // A control message (zero added) on the current TLS session.
  Datagrams send_message(const std::string& text) {
    write_plain(text + std::string(1, '\0'));
    Datagrams out;
    flush(out);
    return out;
  }

  // A TLS 1.3 key update that asks the client to update its key too.
  Datagrams key_update() {
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(ssl_);
    drain();
    Datagrams out;
    flush(out);
    return out;
  }

  // Seals `payload` with the server's key of `key_id`.
  std::vector<std::uint8_t> seal(std::uint8_t key_id, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> buf(4352);
    auto n = seal_data_packet(*data_.at(key_id), payload, buf);
    EXPECT_TRUE(n.has_value());
    buf.resize(n.value_or(0));
    return buf;
  }

  // What the server saw.
  std::vector<std::string> client_options;           // one per key exchange
  std::vector<std::vector<std::uint8_t>> km2;        // the client's key-method-2 messages
  std::vector<std::vector<std::uint8_t>> delivered;  // opened data payloads (IP packets)
  std::vector<std::string> messages;                 // control messages from the client
  int keepalives = 0;
  int exit_notifications = 0;
  int bad_datagrams = 0;
  std::map<std::uint8_t, std::unique_ptr<DataChannel>>& data() { return data_; }
  ControlChannel& channel() { return channel_; }

 private:
  void begin_key(std::uint8_t key_id) {
    key_id_ = key_id;
    reset_control_channel(channel_, false, key_id);
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    awaiting_km2_ = true;
    plain_.clear();
  }

  void start_tls() {
    if (!ctx_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, server_pki().server.cert());
      SSL_CTX_use_PrivateKey(ctx_, server_pki().server.key());
    }
    if (ssl_) SSL_free(ssl_);
    ssl_ = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
  }

  void handle(const std::vector<std::uint8_t>& d, Datagrams& out) {
    if (d.empty()) return;
    std::uint8_t op = d[0] >> 3;
    if (op == kDataV1 || op == kDataV2) return open_data(d);
    auto p = unwrap_control_datagram(channel_, d);
    if (!p) {
      ++bad_datagrams;
      return;
    }
    if (p->opcode == kControlHardResetClientV2) {
      channel_.accept_server_session(p->session_id);
      begin_key(0);
      start_tls();
      // The reset itself is acknowledged like any packet below.
      queue_control_message(channel_, kControlHardResetServerV2, 0, {});
    }
    if (p->opcode == kAckV1) return;
    if (p->opcode == kControlSoftResetV1 && p->key_id != key_id_) {
      begin_key(p->key_id);
      queue_control_message(channel_, kControlSoftResetV1, p->key_id, {});
    }
    auto ack = build_ack(channel_, *p);
    if (ack) out.push_back(std::move(*ack));
    for (const ControlPacket& q : deliver_in_order(channel_, std::move(*p))) {
      if (q.opcode == kControlSoftResetV1 && !ssl_) start_tls();
      if (q.opcode == kControlV1) feed(q.payload);
    }
  }

  void feed(const std::vector<std::uint8_t>& records) {
    if (!ssl_) start_tls();
    BIO_write(SSL_get_rbio(ssl_), records.data(), static_cast<int>(records.size()));
    if (!SSL_is_init_finished(ssl_)) SSL_do_handshake(ssl_);
    ERR_clear_error();
    drain();
    if (!SSL_is_init_finished(ssl_)) return;
    char buf[4096];
    std::size_t n = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) plain_.insert(plain_.end(), buf, buf + n);
    ERR_clear_error();
    consume_plain();
  }

  void consume_plain() {
    if (awaiting_km2_) {
      // 5 + 48 + 64 bytes, then four strings.
      ByteReader r(plain_);
      if (!r.skip(5 + 48 + 64)) return;
      std::vector<std::string> strings;
      for (int i = 0; i < 4; ++i) {
        ByteReader s;
        if (!r.prefixed_u16be(s)) return;
        strings.emplace_back(reinterpret_cast<const char*>(s.rest().data()), s.remaining());
        if (!strings.back().empty()) strings.back().pop_back();
      }
      std::size_t used = plain_.size() - r.remaining();
      km2.emplace_back(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(used));
      client_options.push_back(strings[0]);
      Bytes m(km2.back());
      std::copy_n(m.begin() + 5, 48, pre_master_.begin());
      std::copy_n(m.begin() + 53, 32, client_r1_.begin());
      std::copy_n(m.begin() + 85, 32, client_r2_.begin());
      plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(used));
      awaiting_km2_ = false;
      if (options_.instead_of_reply) {
        write_plain(*options_.instead_of_reply + std::string(1, '\0'));
        return;
      }
      std::array<std::uint8_t, 32> r1{};
      std::array<std::uint8_t, 32> r2{};
      crypto::random_bytes(r1);
      crypto::random_bytes(r2);
      std::string opts = "V4,dev-type tun,cipher AES-256-GCM";
      std::string reply("\0\0\0\0\x02", 5);
      reply.append(reinterpret_cast<const char*>(r1.data()), 32);
      reply.append(reinterpret_cast<const char*>(r2.data()), 32);
      reply.push_back(static_cast<char>((opts.size() + 1) >> 8));
      reply.push_back(static_cast<char>((opts.size() + 1) & 0xFF));
      reply += opts;
      reply.push_back('\0');
      write_plain(reply);
      KeyBlock block = derive_key_block(pre_master_, client_r1_, client_r2_, r1, r2, *channel_.remote_session_id(),
                                        channel_.local_session_id());
      // The server sends with the client's receive keys and back.
      KeyBlock mine;
      std::copy_n(block.bytes.begin() + 128, 128, mine.bytes.begin());
      std::copy_n(block.bytes.begin(), 128, mine.bytes.begin() + 128);
      pending_block_ = mine;
    }
    for (;;) {
      auto zero = std::find(plain_.begin(), plain_.end(), std::uint8_t{0});
      if (zero == plain_.end()) return;
      std::string msg(plain_.begin(), zero);
      plain_.erase(plain_.begin(), zero + 1);
      messages.push_back(msg);
      if (msg == "PUSH_REQUEST") {
        install_keys();
        for (const auto& reply : options_.push_replies) write_plain(reply + std::string(1, '\0'));
      }
    }
  }

  void install_keys() {
    if (!pending_block_) return;
    Cipher cipher = Cipher::Aes256Gcm;
    std::uint32_t peer_id = kNoPeerId;
    for (const auto& r : options_.push_replies) {
      if (r.find("cipher AES-128-CBC") != std::string::npos) cipher = Cipher::Aes128Cbc;
      if (r.find("cipher AES-128-GCM") != std::string::npos) cipher = Cipher::Aes128Gcm;
      if (auto at = r.find("peer-id "); at != std::string::npos) peer_id = std::stoul(r.substr(at + 8));
    }
    data_[key_id_] = std::make_unique<DataChannel>(
        new_data_channel(key_id_, cipher, options_.digest.value_or(Digest::Sha1), *pending_block_, peer_id,
                         FramingMode::Disabled, Compression::Disabled, 1500));
    pending_block_.reset();
  }

  void open_data(const std::vector<std::uint8_t>& d) {
    std::uint8_t key_id = d[0] & 7;
    auto it = data_.find(key_id);
    if (it == data_.end()) {
      ++bad_datagrams;
      return;
    }
    std::vector<std::uint8_t> out(4352);
    auto opened = open_data_packet(*it->second, d, out);
    if (!opened) {
      ++bad_datagrams;
      return;
    }
    if (!*opened) {
      ++keepalives;
      return;
    }
    std::vector<std::uint8_t> packet(out.begin() + static_cast<std::ptrdiff_t>((*opened)->offset),
                                     out.begin() + static_cast<std::ptrdiff_t>((*opened)->offset + (*opened)->length));
    static constexpr std::array<std::uint8_t, 17> kExit = {0x28, 0x7F, 0x34, 0x6B, 0xD4, 0xEF, 0x7A, 0x81, 0x2D,
                                                           0x56, 0xB8, 0xD3, 0xAF, 0xC5, 0x45, 0x9C, 0x06};
    if (packet.size() == kExit.size() && std::equal(packet.begin(), packet.end(), kExit.begin())) {
      ++exit_notifications;
      return;
    }
    delivered.push_back(std::move(packet));
  }

  void write_plain(const std::string& s) {
    std::size_t n = 0;
    SSL_write_ex(ssl_, s.data(), s.size(), &n);
    drain();
  }

  void drain() {
    BIO* out = SSL_get_wbio(ssl_);
    std::vector<std::uint8_t> bytes(BIO_ctrl_pending(out));
    if (bytes.empty()) return;
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    queue_control_message(channel_, kControlV1, key_id_, bytes);
  }

  void flush(Datagrams& out) {
    auto due = flush_send_queue(channel_, clock_->monotonic());
    EXPECT_TRUE(due.has_value());
    if (due)
      for (auto& d : *due) out.push_back(std::move(d));
  }

  std::shared_ptr<FakeClock> clock_;
  Options options_;
  ControlChannel channel_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::uint8_t key_id_ = 0;
  bool awaiting_km2_ = true;
  std::vector<std::uint8_t> plain_;
  std::array<std::uint8_t, 48> pre_master_{};
  std::array<std::uint8_t, 32> client_r1_{};
  std::array<std::uint8_t, 32> client_r2_{};
  std::optional<KeyBlock> pending_block_;
  std::map<std::uint8_t, std::unique_ptr<DataChannel>> data_;
};

}  // namespace tarnlink::openvpn::testing
