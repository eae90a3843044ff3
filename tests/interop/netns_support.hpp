// Test support for running real peers in network namespaces of the test's
// own: bounded child processes, namespaces and veth pairs that remove
// themselves, entering a namespace on the calling thread, and a
// wireguard-go server. Every wait is bounded; processes are ended by pid.
// Header-only so that any test folder can include it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/subprocess.hpp"

namespace tarnlink::testing {

using namespace std::chrono_literals;

inline bool executable_exists(const char* path) { return ::access(path, X_OK) == 0; }

// Waits for `pid` at most `limit`; kills it if it is still running then.
// Answers the exit code, or -1 when it did not exit normally.
inline int wait_bounded(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Starts a program (searched in PATH) with standard output and error
// appended to `log`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a short command to completion (at most `limit`); answers its exit code.
inline int run(const std::vector<std::string>& argv, const std::string& log = "/dev/null",
               std::chrono::milliseconds limit = 10s) {
  const pid_t pid = spawn(argv, log);
  return pid > 0 ? wait_bounded(pid, limit) : -1;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a short command and answers its output (standard output and error).
inline std::pair<int, std::string> run_output(const std::vector<std::string>& argv, const std::string& dir,
                                              std::chrono::milliseconds limit = 10s) {
  const std::string out = dir + "/run_output.txt";
  std::remove(out.c_str());
  const int code = run(argv, out, limit);
  std::string text = read_file(out);
  std::remove(out.c_str());
  return {code, std::move(text)};
}

inline std::string base64_key(const std::array<std::uint8_t, 32>& k) {
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The Internet checksum of `n` bytes.
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += std::uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 ICMP echo request with `payload` bytes of a pattern after the
// 8-byte ICMP header.
inline std::vector<std::uint8_t> icmp_echo(const char* src, const char* dst, std::uint16_t id, std::uint16_t seq,
                                           std::size_t payload) {
  std::vector<std::uint8_t> p(20 + 8 + payload);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;  // ICMP
  ::inet_pton(AF_INET, src, p.data() + 12);
  ::inet_pton(AF_INET, dst, p.data() + 16);
  const std::uint16_t hc = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(hc >> 8);
  p[11] = static_cast<std::uint8_t>(hc);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<std::uint8_t>(i * 7 + seq);
  const std::uint16_t ic = checksum(icmp, 8 + payload);
  icmp[2] = static_cast<std::uint8_t>(ic >> 8);
  icmp[3] = static_cast<std::uint8_t>(ic);
  return p;
}

// Whether `r` is the echo reply to `request`.
inline bool is_echo_reply_to(std::span<const std::uint8_t> r, const std::vector<std::uint8_t>& request) {
  if (r.size() != request.size() || r[9] != 1) return false;
  if (std::memcmp(r.data() + 12, request.data() + 16, 4) != 0) return false;  // src = old dst
  if (std::memcmp(r.data() + 16, request.data() + 12, 4) != 0) return false;
  const std::uint8_t* icmp = r.data() + 20;
  return icmp[0] == 0 && std::memcmp(icmp + 4, request.data() + 24, request.size() - 24) == 0 &&
         checksum(icmp, r.size() - 20) == 0;
}

// A name unique to this process and call: "<prefix><pid>", plus "x" and a
// counter after the first. Interface names must stay within 15 characters,
// so give them a short prefix.
inline std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const int n = counter++;
  std::string name = prefix + std::to_string(::getpid());
  if (n > 0) name += "x" + std::to_string(n);
  return name;
}


// A network namespace created for the test and deleted with the object.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = run({"ip", "netns", "add", name_}) == 0;
    if (ok_) run({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() {
    if (ok_) run({"ip", "netns", "del", name_});
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

// Moves the calling thread into a namespace for the object's life. Threads
// it starts meanwhile stay in that namespace.
class EnterNetns {
 public:
  explicit EnterNetns(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~EnterNetns() {
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  EnterNetns(const EnterNetns&) = delete;
  EnterNetns& operator=(const EnterNetns&) = delete;
  bool ok() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

// Why tests that need namespaces cannot run here, or empty when they can.
inline std::string netns_unavailable() {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (run({"ip", "netns", "list"}) != 0) return "ip netns unavailable";
  return {};
}

// Two namespaces joined by a veth pair, addressed `addr_a`/`addr_b` (with
// prefix length) inside them.
class NetnsPair {
 public:
  NetnsPair(const std::string& prefix_a, const std::string& prefix_b, const std::string& addr_a,
            const std::string& addr_b)
      : a_(unique_name(prefix_a)), b_(unique_name(prefix_b)) {
    if (!a_.ok() || !b_.ok()) return;
    const std::string veth_a = unique_name("tlka"), veth_b = unique_name("tlkb");
    ok_ = run({"ip", "link", "add", veth_a, "netns", a_.name(), "type", "veth", "peer", "name", veth_b, "netns",
               b_.name()}) == 0 &&
          run({"ip", "-n", a_.name(), "addr", "add", addr_a, "dev", veth_a}) == 0 &&
          run({"ip", "-n", b_.name(), "addr", "add", addr_b, "dev", veth_b}) == 0 &&
          run({"ip", "-n", a_.name(), "link", "set", veth_a, "up"}) == 0 &&
          run({"ip", "-n", b_.name(), "link", "set", veth_b, "up"}) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_.name(); }
  const std::string& b() const { return b_.name(); }

 private:
  Netns a_, b_;
  bool ok_ = false;
};

// wireguard-go on interface `iface` in namespace `ns`, listening on `port`
// with `private_key`, its interface addressed `inner` (with prefix length).
// The process is ended by its pid when the object goes.
class WireguardGo {
 public:
  WireguardGo(std::string ns, std::string iface, std::string dir, std::string inner, std::uint16_t port,
              const std::array<std::uint8_t, 32>& private_key)
      : ns_(std::move(ns)), iface_(std::move(iface)), dir_(std::move(dir)), inner_(std::move(inner)), port_(port) {
    key_file_ = dir_ + "/" + iface_ + ".key";
    {
      std::ofstream(key_file_) << base64_key(private_key) << "\n";
    }
    ::chmod(key_file_.c_str(), 0600);
  }
  ~WireguardGo() {
    stop();
    std::remove(key_file_.c_str());
  }
  WireguardGo(const WireguardGo&) = delete;
  WireguardGo& operator=(const WireguardGo&) = delete;

  // Starts the process, waits (bounded) for its interface, then addresses it
  // and brings it up. Environment variables in `env` ("NAME=value") are set
  // for wireguard-go only.
  bool start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns_, "env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"wireguard-go", "-f", iface_});
    pid_ = spawn(argv, log_path());
    if (pid_ <= 0) return false;
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = ::access(socket_path().c_str(), F_OK) == 0 && run({"ip", "-n", ns_, "link", "show", iface_}) == 0;
    }
    return up && run({"ip", "-n", ns_, "addr", "add", inner_, "dev", iface_}) == 0 &&
           run({"ip", "-n", ns_, "link", "set", iface_, "up"}) == 0;
  }

  // `wg set` with the key and port and one peer; `extra` adds peer options
  // such as "endpoint" and "persistent-keepalive".
  bool set_peer(const std::array<std::uint8_t, 32>& peer_public, const std::string& allowed_ips,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> cmd{"ip",       "netns",    "exec", ns_, "wg", "set", iface_, "listen-port",
                                 std::to_string(port_), "private-key", key_file_, "peer", base64_key(peer_public),
                                 "allowed-ips", allowed_ips};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return run(cmd, log_path()) == 0;
  }

  // Ends the process by its pid (SIGTERM, then SIGKILL after 5 s).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_bounded(pid_, 5s);
      pid_ = -1;
    }
    ::unlink(socket_path().c_str());
  }

  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_path()); }

 private:
  std::string log_path() const { return dir_ + "/" + iface_ + ".log"; }
  std::string socket_path() const { return "/var/run/wireguard/" + iface_ + ".sock"; }

  std::string ns_, iface_, dir_, inner_;
  std::uint16_t port_;
  std::string key_file_;
  pid_t pid_ = -1;
};

}  // namespace tarnlink::testing
