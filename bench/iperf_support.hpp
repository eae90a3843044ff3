// What the throughput benchmarks against a stock client share: the run
// length, iperf3 as server and client inside the benchmark's namespaces,
// the socket buffer sizing of a namespace, and the CPU time and resident
// size of a process read from /proc (or getrusage for this one).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/netns_support.hpp"

namespace tarnlink::bench {

namespace tt = tarnlink::testing;

// Seconds of one iperf3 run: TARNLINK_BENCH_SECONDS, 10 by default.
inline int run_seconds() {
  const char* v = std::getenv("TARNLINK_BENCH_SECONDS");
  const int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : 10;
}

// CPU time in seconds, user and system.
struct Cpu {
  double user = 0, sys = 0;
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
  double total() const { return user + sys; }
};

// This process's.
inline Cpu process_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6,
          double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) / 1e6};
}

// Another process's, all its threads: utime and stime of /proc/<pid>/stat.
inline Cpu pid_cpu(pid_t pid) {
  const std::string stat = tt::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks; the fields count from
  // the closing one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const double tick = double(::sysconf(_SC_CLK_TCK));
  return {double(utime) / tick, double(stime) / tick};
}

// A size in KiB from /proc/<pid>/status ("VmRSS:", "RssAnon:"), 0 if unknown.
inline double pid_status_kib(pid_t pid, std::string_view field) {
  std::istringstream status(tt::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size(), nullptr);
  return 0;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Socket buffers of 7 MiB by default for every socket in namespace `ns`
// (these settings are per namespace): otherwise a peer's default-sized
// receive buffer overflows and a run measures TCP's loss recovery instead
// of the client.
inline bool size_socket_buffers(const std::string& ns) {
  return tt::run({"ip", "netns", "exec", ns, "sysctl", "-q", "-w", "net.core.rmem_default=7340032",
                  "net.core.rmem_max=7340032", "net.core.wmem_default=7340032", "net.core.wmem_max=7340032"}) == 0;
}

// An iperf3 server in `ns` bound to `address`, ended with the object.
class IperfServer {
 public:
  IperfServer() = default;
  IperfServer(const IperfServer&) = delete;
  IperfServer& operator=(const IperfServer&) = delete;
  ~IperfServer() { stop(); }

  // Starts it and waits (bounded) until it listens; false if it does not.
  bool start(const std::string& ns, const std::string& address, const std::string& dir) {
    // In JSON, so that a client's --get-server-output gets the intervals
    // as numbers.
    pid_ = tt::spawn({"ip", "netns", "exec", ns, "iperf3", "-s", "-J", "-B", address}, dir + "/iperf3-server.log");
    if (pid_ <= 0) return false;
    return wait_until(
        [&] {
          return tt::run_output({"ip", "netns", "exec", ns, "ss", "-Htln", "sport", "=", ":5201"}, dir)
                     .second.find("5201") != std::string::npos;
        },
        std::chrono::seconds(5));
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      tt::wait_bounded(pid_, std::chrono::seconds(5));
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// One ping from `ns` to `address`: a handshake and a first round trip
// before a measurement.
inline bool ping_once(const std::string& ns, const std::string& address) {
  return tt::run({"ip", "netns", "exec", ns, "ping", "-n", "-c", "1", "-w", "15", address}, "/dev/null",
                 std::chrono::seconds(20)) == 0;
}

// What iperf3 reports of one run, at the receiving end.
struct IperfResult {
  double bits_per_second = 0;
  double bytes = 0;
  // The rate of each whole 1-second interval, as the receiver saw it.
  std::vector<double> interval_bits_per_second;
};

// The pace of the runs that compare CPU time per byte, in Mbit/s:
// TARNLINK_BENCH_PACE_MBIT, else the benchmark's default (500 unless it
// names a lower one that every client it compares can carry). Both
// clients then move the same bytes in the same time, so their CPU times
// compare alike.
inline int pace_mbit(int fallback = 500) {
  const char* v = std::getenv("TARNLINK_BENCH_PACE_MBIT");
  const int m = v ? std::atoi(v) : 0;
  return m > 0 ? m : fallback;
}

// One iperf3 run from `ns` to the server at `address` for `seconds`
// (run_seconds() by default), uploading or (`download`) with -R, paced at
// `mbit` Mbit/s unless 0, its JSON report kept in `json_path`. `sample` is
// called every 100 ms meanwhile. Nothing when the run fails or overruns by
// 30 s.
template <typename Sample>
std::optional<IperfResult> run_iperf(const std::string& ns, const std::string& address, bool download,
                                     const std::string& json_path, Sample sample, int mbit = 0,
                                     int seconds = run_seconds()) {
  std::remove(json_path.c_str());
  // The server's own report holds the receiver's intervals of an upload.
  std::vector<std::string> argv{"ip",      "netns", "exec", ns, "iperf3", "-c", address, "-J", "--get-server-output",
                                "-t", std::to_string(seconds)};
  if (download) argv.push_back("-R");
  if (mbit > 0) {
    argv.push_back("-b");
    argv.push_back(std::to_string(mbit) + "M");
  }
  const pid_t pid = tt::spawn(argv, json_path);
  if (pid <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 30);
  int status = 0;
  bool exited = false;
  while (!exited && std::chrono::steady_clock::now() < end) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(tt::read_file(json_path));
    IperfResult r;
    r.bits_per_second = j["end"]["sum_received"]["bits_per_second"].get<double>();
    r.bytes = j["end"]["sum_received"]["bytes"].get<double>();
    const nlohmann::json* receiver = &j;
    if (!download) receiver = j.contains("server_output_json") ? &j["server_output_json"] : nullptr;
    if (receiver && receiver->contains("intervals")) {
      for (const auto& interval : (*receiver)["intervals"]) {
        // The last one may be a fraction of a second.
        if (interval["sum"]["seconds"].get<double>() < 0.9) continue;
        r.interval_bits_per_second.push_back(interval["sum"]["bits_per_second"].get<double>());
      }
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline std::optional<IperfResult> run_iperf(const std::string& ns, const std::string& address, bool download,
                                            const std::string& json_path, int mbit = 0) {
  return run_iperf(ns, address, download, json_path, [] {}, mbit);
}

// ours / theirs, 0 when theirs is 0.
inline double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

}  // namespace tarnlink::bench
