// A real OpenVPN server for interop tests: Debian's openvpn 2.6 as a UDP
// server in a namespace of the test's own, and an in-process UDP relay that
// loses and reorders datagrams on the way.
//
// Two namespaces over a veth pair: the server's, 10.<outer>.0.1/24, and
// ours, 10.<outer>.0.2/24. openvpn listens on 10.<outer>.0.1:1194 and hands
// out addresses from 10.<inner>.0.0/24. The PKI (a CA, the server's
// certificate with the TLS server usage, a client certificate) and the
// tls-auth / tls-crypt static key are made at start-up; the client side of
// all of it comes back as PEM texts, key bytes and a complete inline client
// profile. Cipher, topology and further server directives are options.
//
// Every wait is bounded; the server is ended by its own pid, the namespaces
// and files go with the rig. Needs root (the tests skip otherwise).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "support/netns_support.hpp"
#include "support/test_pki.hpp"

namespace tarnlink::testing {

enum class OvpnWrap { None, TlsAuth, TlsCrypt };

struct OpenVpnServerOptions {
  OvpnWrap wrap = OvpnWrap::None;
  // The `auth` digest ("SHA1", "SHA256", ...); empty leaves openvpn's default.
  std::string auth;
  // The server's `data-ciphers`.
  std::string data_ciphers = "AES-256-GCM:AES-128-GCM";
  std::string topology = "subnet";
  // The server's keep-alive directive, pushed to the client as ping and
  // ping-restart.
  std::string keepalive = "keepalive 10 60";
  // The extended key usage of the server's certificate.
  Eku server_eku = Eku::ServerAuth;
  // Whole lines added to the server's configuration.
  std::vector<std::string> extra_directives;
};

// A UDP relay between a client and one server, run on a thread of its own
// inside namespace `ns`: it listens on `listen_host:listen_port`, forwards
// to the server from a socket of its own (a new one for each new client
// address) and sends the replies back to the last client address. Both ways it drops `loss` of the datagrams and holds
// back `reorder` of them until the next one has gone (or 50 ms have
// passed), choosing with a fixed seed so that runs repeat.
//
// With `replay_resets` it also plays back authentic server control
// datagrams, as an attacker who captured them could: right after each
// server soft reset for a new key id, the server's first hard reset, and
// `replay_delay` later the soft reset of the key id before. (The opcode and
// key id byte is in the clear under tls-auth and tls-crypt alike.)
//
// With `drop_first_client_ack` it also drops the client's first P_ACK_V1
// (its opcode byte is in the clear under tls-auth and tls-crypt too).
//
// With `drop_last_acks_per_renegotiation` n, in each renegotiation (a key
// id other than 0) it drops the first n of the client's P_ACK_V1s of that
// key id that follow a server P_CONTROL_V1 of it and after which the server
// sends no control packet of it for `quiet`: the acknowledgements of the
// server's last packet, its key-method-2 reply. Each such P_ACK_V1 is held
// back meanwhile and goes on once the server sends one; those that come
// while one is held go on at once. (The server's soft reset is left alone:
// openvpn answers nothing else until it is acknowledged.)
//
// With `keep_server_control` it keeps the server's control datagrams
// (`kept_server_control`), and plays back datagrams it is handed
// (`play_back_after_next_client_reset`) to the client right after the
// client's next hard reset has gone on to the server, before the server
// can answer it.
class UdpRelay {
 public:
  using Datagrams = std::vector<std::vector<std::uint8_t>>;
  struct Options {
    double loss = 0.2;
    double reorder = 0.2;
    std::uint32_t seed = 1;
    bool replay_resets = false;
    std::chrono::milliseconds replay_delay{1500};
    bool keep_server_control = false;
    bool drop_first_client_ack = false;
    int drop_last_acks_per_renegotiation = 0;
    std::chrono::milliseconds quiet{500};
  };

  UdpRelay(std::string ns, std::string listen_host, std::uint16_t listen_port, std::string server_host,
           std::uint16_t server_port, Options options)
      : options_(options), rng_(options.seed) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, ns, listen_host, listen_port, server_host, server_port, &ready] {
      EnterNetns inside(ns);
      front_ = inside.ok() ? bound_socket(listen_host, listen_port) : -1;
      back_ = inside.ok() ? bound_socket("0.0.0.0", 0) : -1;
      server_ = address(server_host, server_port);
      ready = front_ >= 0 && back_ >= 0 ? 1 : -1;
      if (ready == 1) loop();
    });
    while (ready == 0) std::this_thread::sleep_for(1ms);
    ok_ = ready == 1;
  }
  ~UdpRelay() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ok() const { return ok_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t reordered() const { return reordered_; }
  std::uint64_t forwarded() const { return forwarded_; }
  // Server datagrams played back to the client.
  std::uint64_t replayed() const { return replayed_; }
  // Whether the client's first P_ACK_V1 was dropped.
  bool first_client_ack_dropped() const { return first_ack_dropped_; }
  // The client's P_ACK_V1s dropped at the end of a renegotiation.
  std::uint64_t last_renegotiation_acks_dropped() const { return last_acks_dropped_; }
  // The server's control datagrams so far, the first 256 at most.
  Datagrams kept_server_control() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  void play_back_after_next_client_reset(Datagrams datagrams) {
    std::lock_guard lock(mutex_);
    armed_ = std::move(datagrams);
  }

 private:
  struct Held {
    std::vector<std::uint8_t> data;
    bool to_server;
    std::chrono::steady_clock::time_point since;
  };
  static constexpr std::uint8_t kSoftReset = 3;
  static constexpr std::uint8_t kControl = 4;
  static constexpr std::uint8_t kAck = 5;
  static constexpr std::uint8_t kClientHardReset = 7;
  static constexpr std::uint8_t kServerHardReset = 8;
  static constexpr std::size_t kKept = 256;

  static sockaddr_in address(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
  }
  static int bound_socket(const std::string& host, std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = address(host, port);
    if (s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
  }

  void send(const std::vector<std::uint8_t>& d, bool to_server) {
    ++forwarded_;
    if (to_server)
      ::sendto(back_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    else if (have_client_)
      ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
  }

  void replay(const std::vector<std::uint8_t>& d) {
    ++replayed_;
    send(d, false);
  }

  // Keeps the server's resets and plays them back as described above.
  void note_server_datagram(const std::vector<std::uint8_t>& d) {
    if (d.empty()) return;
    const std::uint8_t opcode = d[0] >> 3, key_id = d[0] & 7;
    if (opcode == kServerHardReset && first_hard_reset_.empty()) first_hard_reset_ = d;
    if (opcode != kSoftReset || key_id == soft_key_id_) return;
    if (!first_hard_reset_.empty()) replay(first_hard_reset_);
    if (!soft_reset_.empty())
      scheduled_.push_back(Held{soft_reset_, false, std::chrono::steady_clock::now() + options_.replay_delay});
    soft_reset_ = d;
    soft_key_id_ = key_id;
  }
  void replay_due() {
    const auto now = std::chrono::steady_clock::now();
    while (!scheduled_.empty() && scheduled_.front().since <= now) {
      replay(scheduled_.front().data);
      scheduled_.pop_front();
    }
  }

  // Keeps a server control datagram, or plays back what is armed after a
  // client hard reset.
  void note_control(const std::vector<std::uint8_t>& d, bool to_server) {
    if (d.empty() || !options_.keep_server_control) return;
    const std::uint8_t opcode = d[0] >> 3;
    std::lock_guard lock(mutex_);
    if (!to_server && opcode != 6 && opcode != 9 && kept_.size() < kKept) kept_.push_back(d);
    if (to_server && opcode == kClientHardReset) {
      for (const auto& a : armed_) replay(a);
      armed_.clear();
    }
  }

  // Holds back or drops the client's P_ACK_V1s of a renegotiation as
  // described above; true when `d` is held.
  bool hold_renegotiation_ack(const std::vector<std::uint8_t>& d, bool to_server) {
    if (options_.drop_last_acks_per_renegotiation == 0 || d.empty() || (d[0] & 7) == 0) return false;
    const std::uint8_t opcode = d[0] >> 3, key_id = d[0] & 7;
    if (opcode != kSoftReset && opcode != kControl && opcode != kAck) return false;
    if (key_id != reneg_key_id_) {
      reneg_key_id_ = key_id;
      last_acks_dropped_for_key_ = 0;
      server_tls_of_key_ = false;
    }
    if (!to_server && (opcode == kSoftReset || opcode == kControl)) {
      release_held_ack();
      server_tls_of_key_ = opcode == kControl;
      return false;
    }
    if (!to_server || opcode != kAck || held_ack_ || !server_tls_of_key_ ||
        last_acks_dropped_for_key_ >= options_.drop_last_acks_per_renegotiation)
      return false;
    held_ack_ = Held{d, true, std::chrono::steady_clock::now()};
    return true;
  }
  void release_held_ack() {
    if (held_ack_) pass_on(std::move(held_ack_->data), true);
    held_ack_.reset();
  }
  void drop_quiet_ack() {
    if (!held_ack_ || std::chrono::steady_clock::now() - held_ack_->since < options_.quiet) return;
    held_ack_.reset();
    ++dropped_;
    ++last_acks_dropped_;
    ++last_acks_dropped_for_key_;
  }

  void pass(std::vector<std::uint8_t> d, bool to_server) {
    if (hold_renegotiation_ack(d, to_server)) return;
    if (options_.drop_first_client_ack && to_server && !first_ack_dropped_ && !d.empty() && d[0] >> 3 == kAck) {
      first_ack_dropped_ = true;
      ++dropped_;
      return;
    }
    if (options_.keep_server_control) {
      const auto copy = d;
      pass_on(std::move(d), to_server);
      note_control(copy, to_server);
      return;
    }
    if (!to_server && options_.replay_resets) {
      // The datagram itself goes first; its replays follow it.
      const auto copy = d;
      pass_on(std::move(d), to_server);
      note_server_datagram(copy);
      return;
    }
    pass_on(std::move(d), to_server);
  }
  void pass_on(std::vector<std::uint8_t> d, bool to_server) {
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    if (roll(rng_) < options_.loss) {
      ++dropped_;
      return;
    }
    if (!held_ && roll(rng_) < options_.reorder) {
      ++reordered_;
      held_ = Held{std::move(d), to_server, std::chrono::steady_clock::now()};
      return;
    }
    send(d, to_server);
    release();
  }
  void release() {
    if (held_) {
      send(held_->data, held_->to_server);
      held_.reset();
    }
  }

  void loop() {
    std::vector<std::uint8_t> buf(65536);
    while (running_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      ::poll(fds, 2, 10);
      if (held_ && std::chrono::steady_clock::now() - held_->since > 50ms) release();
      replay_due();
      drop_quiet_ack();
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          if (have_client_ && (from.sin_addr.s_addr != client_.sin_addr.s_addr || from.sin_port != client_.sin_port)) {
            // Another client: it reaches the server from a port of its own,
            // as it would without the relay.
            ::close(back_);
            back_ = bound_socket("0.0.0.0", 0);
          }
          client_ = from;
          have_client_ = true;
          pass({buf.begin(), buf.begin() + n}, true);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n >= 0) pass({buf.begin(), buf.begin() + n}, false);
      }
    }
  }

  Options options_;
  std::mt19937 rng_;
  std::thread thread_;
  std::atomic<bool> running_{true};
  bool ok_ = false;
  int front_ = -1, back_ = -1;
  sockaddr_in server_{}, client_{};
  bool have_client_ = false;
  std::optional<Held> held_;
  // Replays: the server's first hard reset, its latest soft reset and key
  // id, and soft resets due again at their `since`.
  std::vector<std::uint8_t> first_hard_reset_, soft_reset_;
  int soft_key_id_ = -1;
  std::deque<Held> scheduled_;
  // The server's control datagrams kept, and those armed for playing back.
  mutable std::mutex mutex_;
  Datagrams kept_, armed_;
  std::atomic<std::uint64_t> dropped_{0}, reordered_{0}, forwarded_{0}, replayed_{0};
  std::atomic<bool> first_ack_dropped_{false};
  // The client's P_ACK_V1 held back at the end of a renegotiation; the
  // renegotiation's key id, how many were dropped in it, whether the
  // server's last control packet of it was a P_CONTROL_V1; and how many
  // were dropped in all.
  std::optional<Held> held_ack_;
  int reneg_key_id_ = -1;
  int last_acks_dropped_for_key_ = 0;
  bool server_tls_of_key_ = false;
  std::atomic<std::uint64_t> last_acks_dropped_{0};
};

// A UDP socket of namespace `ns` (made on a helper thread, so the calling
// thread stays where it is), connected to `host:port`; -1 on failure.
inline int connected_socket_in(const std::string& ns, const std::string& host, std::uint16_t port) {
  int sock = -1;
  std::thread([&] {
    tarnlink::testing::EnterNetns inside(ns);
    if (!inside.ok()) return;
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    if (sock >= 0 && ::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(sock);
      sock = -1;
    }
  }).join();
  return sock;
}

class OpenVpnServerRig {
 public:
  static constexpr std::uint16_t kPort = 1194;
  // Where `client_socket` puts the lossy relay: 127.0.0.1 of the client's
  // namespace.
  static constexpr std::uint16_t kRelayPort = 11194;

  ~OpenVpnServerRig() { stop(); }

  // Empty on success, else why the rig cannot run (the test then skips or
  // fails on it; TLK_START_OPENVPN_RIG does both). `dir` must exist and is
  // the rig's to write into; without it the rig makes a temporary folder
  // of its own, removed with it.
  std::string start(const std::string& tag, int outer, int inner, const OpenVpnServerOptions& options) {
    own_dir_.emplace("ovpn-" + tag);
    return start(tag, outer, inner, options, own_dir_->path());
  }
  std::string start(const std::string& tag, int outer, int inner, const OpenVpnServerOptions& options,
                    const std::filesystem::path& dir) {
    if (auto why = netns_unavailable(); !why.empty()) return why;
    if (!executable_exists("/usr/sbin/openvpn")) return "/usr/sbin/openvpn missing";
    options_ = options;
    dir_ = dir;
    outer_ = "10." + std::to_string(outer) + ".0.";
    inner_ = "10." + std::to_string(inner) + ".0.";
    pair_.emplace("tlo-" + tag + "-s-", "tlo-" + tag + "-c-", outer_ + "1/24", outer_ + "2/24");
    if (!pair_->ok()) return "cannot set up the namespaces";

    ca_ = make_ca("tarnlink test CA");
    server_ = make_leaf("openvpn test server", ca_, options.server_eku);
    client_ = make_leaf("tarnlink test client", ca_, Eku::ClientAuth);
    RAND_bytes(static_key_.data(), static_cast<int>(static_key_.size()));
    write_file("ca.crt", ca_.cert_pem());
    write_file("server.crt", server_.cert_pem());
    write_file("server.key", server_.key_pem());
    write_file("wrap.key", static_key_text());
    write_file("server.conf", server_config());

    pid_ =
        spawn({"ip", "netns", "exec", pair_->a(), "openvpn", "--config", (dir_ / "server.conf").string()}, log_path());
    if (pid_ <= 0) return "cannot start openvpn";
    for (int i = 0; i < 200; ++i) {
      if (server_log().find("Initialization Sequence Completed") != std::string::npos) return {};
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "openvpn exited: " + server_log();
      }
      std::this_thread::sleep_for(50ms);
    }
    return "openvpn did not come up: " + server_log();
  }

  // Ends the server by its pid (SIGTERM, then SIGKILL after 5 s).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_bounded(pid_, 5s);
      pid_ = -1;
    }
  }

  // A socket of the client's namespace connected to the server: straight,
  // or through a relay on 127.0.0.1:kRelayPort that drops and reorders a
  // fifth of the datagrams each way (`relay()`, held by the rig). -1 on
  // failure.
  int client_socket(bool through_relay) {
    if (!through_relay) return connected_socket_in(client_ns(), server_address(), kPort);
    relay_.emplace(client_ns(), "127.0.0.1", kRelayPort, server_address(), kPort, UdpRelay::Options{});
    if (!relay_->ok()) return -1;
    return connected_socket_in(client_ns(), "127.0.0.1", kRelayPort);
  }
  const std::optional<UdpRelay>& relay() const { return relay_; }

  pid_t pid() const { return pid_; }
  const std::string& server_ns() const { return pair_->a(); }
  const std::string& client_ns() const { return pair_->b(); }
  std::string server_address() const { return outer_ + "1"; }
  std::string client_address() const { return outer_ + "2"; }
  std::string server_tunnel_address() const { return inner_ + "1"; }
  std::string server_log() const { return read_file(log_path()); }

  std::string ca_pem() const { return ca_.cert_pem(); }
  std::string client_cert_pem() const { return client_.cert_pem(); }
  std::string client_key_pem() const { return client_.key_pem(); }
  // The tls-auth / tls-crypt key; the client uses key direction 1.
  const std::array<std::uint8_t, 256>& static_key() const { return static_key_; }
  std::string static_key_text() const {
    static const char* digits = "0123456789abcdef";
    std::string s = "-----BEGIN OpenVPN Static key V1-----\n";
    for (std::size_t i = 0; i < static_key_.size(); ++i) {
      s.push_back(digits[static_key_[i] >> 4]);
      s.push_back(digits[static_key_[i] & 15]);
      if (i % 16 == 15) s.push_back('\n');
    }
    return s + "-----END OpenVPN Static key V1-----\n";
  }

  // A complete client profile with inline blocks, aimed at `host:port`
  // (the server itself, or a relay in front of it). A non-empty
  // `key_passphrase` encrypts the client key under it.
  std::string client_profile(const std::string& host, std::uint16_t port,
                             const std::string& key_passphrase = {}) const {
    std::string p = "client\ndev tun\nproto udp\nremote " + host + " " + std::to_string(port) +
                    "\nnobind\nremote-cert-tls server\n";
    if (!options_.auth.empty()) p += "auth " + options_.auth + "\n";
    p += "<ca>\n" + ca_pem() + "</ca>\n<cert>\n" + client_cert_pem() + "</cert>\n<key>\n" +
         (key_passphrase.empty() ? client_key_pem() : client_.encrypted_key_pem(key_passphrase)) + "</key>\n";
    if (options_.wrap == OvpnWrap::TlsAuth) p += "key-direction 1\n<tls-auth>\n" + static_key_text() + "</tls-auth>\n";
    if (options_.wrap == OvpnWrap::TlsCrypt) p += "<tls-crypt>\n" + static_key_text() + "</tls-crypt>\n";
    return p;
  }

 private:
  std::string server_config() const {
    const std::string d = dir_.string() + "/";
    std::string c = "port " + std::to_string(kPort) + "\nproto udp\nlocal " + server_address() + "\ndev tun\nca " + d +
                    "ca.crt\ncert " + d + "server.crt\nkey " + d + "server.key\ndh none\ntopology " +
                    options_.topology + "\nserver " + inner_ + "0 255.255.255.0\ndata-ciphers " +
                    options_.data_ciphers + "\n" + options_.keepalive + "\nverb 4\n";
    if (!options_.auth.empty()) c += "auth " + options_.auth + "\n";
    if (options_.wrap == OvpnWrap::TlsAuth) c += "tls-auth " + d + "wrap.key 0\n";
    if (options_.wrap == OvpnWrap::TlsCrypt) c += "tls-crypt " + d + "wrap.key\n";
    for (const auto& line : options_.extra_directives) c += line + "\n";
    return c;
  }
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::string log_path() const { return (dir_ / "openvpn.log").string(); }

  std::optional<TempDir> own_dir_;  // goes last
  OpenVpnServerOptions options_;
  std::filesystem::path dir_;
  std::string outer_, inner_;
  std::optional<NetnsPair> pair_;
  std::optional<UdpRelay> relay_;  // goes before the namespaces
  TestCert ca_, server_, client_;
  std::array<std::uint8_t, 256> static_key_{};
  pid_t pid_ = -1;
};

}  // namespace tarnlink::testing

// Starts `rig` (the arguments of `OpenVpnServerRig::start` follow it) in a
// test body or a function of the test that returns nothing: where the rig
// cannot run here (not root, openvpn missing) the test skips, for any other
// reason it fails, and either way the function returns.
#define TLK_START_OPENVPN_RIG(rig, ...)                                                            \
  do {                                                                                             \
    if (const std::string why_ = (rig).start(__VA_ARGS__); !why_.empty()) {                        \
      if (why_ == "needs root" || why_.find("missing") != std::string::npos) GTEST_SKIP() << why_; \
      FAIL() << why_;                                                                              \
    }                                                                                              \
  } while (false)
