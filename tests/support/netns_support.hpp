// Test support for tests in network namespaces of their own: bounded
// child processes and commands, namespaces and veth pairs that remove
// themselves, entering a namespace on the calling thread or for a test's
// scope, and the ICMP echo packets the tests send through their tunnels.
// Every wait is bounded; processes are ended by pid. Header-only, so that
// any test folder (and the benchmarks) can include it; Linux only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "subprocess.hpp"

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

// Runs a command line through /bin/sh; answers its exit code and output
// (standard output and error).
struct CommandResult {
  int code = -1;
  std::string out;
};
inline CommandResult sh(const std::string& command_line) {
  CommandResult r;
  const std::string full = command_line + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Moves the calling thread into the named namespace for good (for threads
// that the test starts and joins).
inline bool enter_netns(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Creates a namespace named after the tag, moves the calling thread into it
// and brings its loopback up. The destructor moves the thread back and
// deletes the namespace. `ok()` is false (and `why()` says why) when not
// root or when `ip netns` fails; the test then skips.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& tag) {
    if (why_ = netns_unavailable(); !why_.empty()) return;
    ns_.emplace(unique_name("tlk-" + tag + "-"));
    if (!ns_->ok()) {
      why_ = "ip netns add failed";
      return;
    }
    enter_.emplace(ns_->name());
    if (!enter_->ok()) why_ = "cannot enter the namespace";
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return enter_ && enter_->ok(); }
  const std::string& why() const { return why_; }
  const std::string& name() const { return ns_->name(); }

 private:
  std::string why_;
  std::optional<Netns> ns_;
  std::optional<EnterNetns> enter_;  // left before the namespace goes
};

// A second namespace that the test does not enter itself (the peer end of
// a veth pair); deleted with the object.
class PeerNetns : public Netns {
 public:
  explicit PeerNetns(const std::string& tag) : Netns(unique_name("tlk-" + tag + "-")) {}
};

}  // namespace tarnlink::testing

// Enters a namespace of the test's own for the rest of the scope, or skips
// the test when that cannot be done here.
#define TLK_ENTER_NETNS(var, tag)           \
  ::tarnlink::testing::NetnsScope var(tag); \
  if (!var.ok()) GTEST_SKIP() << var.why()
