// TCP throughput, CPU time and resident size of our OpenVPN client against
// the stock openvpn client, both as the client of the same openvpn 2.6
// server, measured with iperf3.
//
// The server rig's two namespaces joined by a veth pair: the server's
// (10.227.0.1, tunnel 10.228.0.1 with an iperf3 server bound to it) and the
// client's. In the client's, in turn: the real binary
// (`tarnlink-cli connect-file --no-routes`), then `openvpn` with the same
// profile (data channel offload off, so that both clients do their work in
// their own process). The data cipher is AES-256-GCM for both: it is the
// only one the server accepts. iperf3 runs in the client's namespace as the
// client, one TCP stream, uploading (our encryption path) or with -R
// downloading (our decryption path). Sockets in both namespaces get 7 MiB
// buffers by default so that neither side drops datagrams for want of room.
//
// Reported per direction: each client's throughput; the CPU time its
// process spent per byte moved (utime + stime of all its threads from
// /proc/<pid>/stat, read before and after the run); its resident size
// (VmRSS from /proc/<pid>/status) idle after a first round trip and at its
// highest under load, with its anonymous part (heap and stacks; the rest is
// mapped code and libraries); and the ratios ours / stock. Needs root; each
// run lasts TARNLINK_BENCH_SECONDS (default 10) seconds.
//
// OpenVpnUploadAcrossRenegotiations: the same rig (namespaces of its own)
// with the server renegotiating every TARNLINK_BENCH_RENEG_SEC (default 5)
// seconds, and one full-rate upload of TARNLINK_BENCH_RENEG_SECONDS
// (default 60) seconds per client. A client that moves its data to a new
// key before the server has installed it loses the packets in between, and
// TCP backs off for a second or more. Reported per client: the 1-second
// intervals (as the server received them) below a fifth of the run's mean
// interval ("stalls"), the throughput, the server's renegotiations during
// the run and the data packets it dropped for a key not yet initialized.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../tests/interop/openvpn_server_rig.hpp"
#include "iperf_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
namespace fs = std::filesystem;
using namespace tarnlink::bench;

struct Measure {
  double bits_per_second = 0;
  double bytes = 0;
  double cpu_seconds = 0;
  double rss_idle_kib = 0;
  double rss_load_kib = 0;
  // The anonymous part (heap, stacks) at its highest under load; the rest
  // of the resident size is mapped code and libraries.
  double anon_load_kib = 0;
  std::vector<double> interval_bits_per_second;
  // What the server logged during the run.
  std::string server_log;
  double cpu_ns_per_byte() const { return bytes > 0 ? cpu_seconds * 1e9 / bytes : 0; }
};

int env_seconds(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : fallback;
}

// The namespaces' tag and subnets, the server's extra directives and the
// length of one run.
struct Setup {
  std::string tag = "obn";
  int outer = 227;
  int inner = 228;
  std::vector<std::string> server_directives;
  int seconds = run_seconds();
};

class Rig {
 public:
  explicit Rig(Setup setup = {}) : seconds_(setup.seconds) {
    for (const char* tool : {"/usr/bin/iperf3", "/usr/sbin/openvpn"})
      if (!tt::executable_exists(tool)) {
        error_ = std::string(tool) + " missing";
        return;
      }
    fs::create_directories(dir_ / "server");
    fs::create_directories(dir_ / "home");
    tt::OpenVpnServerOptions options;
    options.wrap = tt::OvpnWrap::TlsCrypt;
    options.data_ciphers = "AES-256-GCM";
    options.extra_directives = setup.server_directives;
    if (auto why = server_.start(setup.tag, setup.outer, setup.inner, options, dir_ / "server"); !why.empty()) {
      error_ = why;
      return;
    }
    for (const auto& ns : {server_.server_ns(), server_.client_ns()}) {
      if (!size_socket_buffers(ns)) {
        error_ = "cannot size the socket buffers in " + ns;
        return;
      }
    }
    std::ofstream(dir_ / "client.ovpn") << server_.client_profile(server_.server_address(),
                                                                  tt::OpenVpnServerRig::kPort);
    if (!iperf_server_.start(server_.server_ns(), server_.server_tunnel_address(), dir_.path().string()))
      error_ = "iperf3 server did not start";
  }

  const std::string& error() const { return error_; }

  // Runs iperf3 with the real binary as the client.
  std::optional<Measure> with_ours(bool download) {
    const std::string log = (dir_ / "cli.log").string();
    std::remove(log.c_str());
    const pid_t pid = tt::spawn({"ip", "netns", "exec", server_.client_ns(), "env", "-u", "XDG_CONFIG_HOME", "-u",
                                 "XDG_DATA_HOME", "HOME=" + (dir_ / "home").string(), "TMPDIR=" + dir_.path().string(),
                                 "TARNLINK_LOG_STYLE=never", TARNLINK_CLI_PATH, "connect-file",
                                 (dir_ / "client.ovpn").string(), "--no-routes"},
                                log);
    return measure(pid, download, [&] { return tt::read_file(log).find("connected\n") != std::string::npos; }, SIGINT);
  }

  // The same with the stock openvpn client.
  std::optional<Measure> with_stock(bool download) {
    const std::string log = (dir_ / "openvpn-client.log").string();
    std::remove(log.c_str());
    const pid_t pid = tt::spawn({"ip", "netns", "exec", server_.client_ns(), "openvpn", "--config",
                                 (dir_ / "client.ovpn").string(), "--route-noexec", "--disable-dco", "--data-ciphers",
                                 "AES-256-GCM", "--verb", "3"},
                                log);
    return measure(
        pid, download,
        [&] { return tt::read_file(log).find("Initialization Sequence Completed") != std::string::npos; }, SIGTERM);
  }

  std::string logs() const {
    return "server:\n" + server_.server_log() + "\nours:\n" + tt::read_file((dir_ / "cli.log").string()) +
           "\nstock:\n" + tt::read_file((dir_ / "openvpn-client.log").string());
  }

 private:
  // Waits (bounded) for the client at `pid` to come up, warms the tunnel,
  // measures one iperf3 run, and ends the client with `stop_signal`.
  template <typename Up>
  std::optional<Measure> measure(pid_t pid, bool download, Up up, int stop_signal) {
    if (pid <= 0) return std::nullopt;
    std::optional<Measure> m;
    const std::size_t log_from = server_.server_log().size();
    if (wait_until(up, 30s) && ping_once(server_.client_ns(), server_.server_tunnel_address())) {
      const double idle = pid_status_kib(pid, "VmRSS:");
      const Cpu cpu0 = pid_cpu(pid);
      double peak = idle, anon_peak = pid_status_kib(pid, "RssAnon:");
      const auto r = run_iperf(server_.client_ns(), server_.server_tunnel_address(), download,
                               (dir_ / "iperf3.json").string(), [&] {
        peak = std::max(peak, pid_status_kib(pid, "VmRSS:"));
        anon_peak = std::max(anon_peak, pid_status_kib(pid, "RssAnon:"));
      }, 0, seconds_);
      if (r) {
        m.emplace();
        m->bits_per_second = r->bits_per_second;
        m->bytes = r->bytes;
        m->cpu_seconds = (pid_cpu(pid) - cpu0).total();
        m->rss_idle_kib = idle;
        m->rss_load_kib = peak;
        m->anon_load_kib = anon_peak;
        m->interval_bits_per_second = r->interval_bits_per_second;
        const std::string log = server_.server_log();
        m->server_log = log.size() > log_from ? log.substr(log_from) : std::string();
      }
    }
    ::kill(pid, stop_signal);
    tt::wait_bounded(pid, 15s);
    return m;
  }

  int seconds_;
  tt::TempDir dir_{"ovbench"};
  tt::OpenVpnServerRig server_;
  IperfServer iperf_server_;
  std::string error_;
};

// One run with each client, ours first; nothing (the benchmark skipped,
// the logs on stderr) when either fails.
std::optional<std::pair<Measure, Measure>> run_both(benchmark::State& state, Rig& rig, bool download) {
  auto ours = rig.with_ours(download);
  auto theirs = rig.with_stock(download);
  if (!ours || !theirs) {
    std::fprintf(stderr, "%s\n", rig.logs().c_str());
    state.SkipWithError(ours ? "the stock client's run failed" : "our client's run failed");
    return std::nullopt;
  }
  return std::pair{std::move(*ours), std::move(*theirs)};
}

// False (the benchmark skipped) when the rig did not come up.
bool rig_up(benchmark::State& state, const Rig& rig) {
  if (rig.error().empty()) return true;
  state.SkipWithError(("skipped: " + rig.error()).c_str());
  return false;
}

void OpenVpnClientVsStock(benchmark::State& state) {
  const bool download = state.range(0) != 0;
  Rig rig;
  if (!rig_up(state, rig)) return;
  for (auto _ : state) {
    const auto runs = run_both(state, rig, download);
    if (!runs) return;
    const auto* ours = &runs->first;
    const auto* theirs = &runs->second;
    state.SetIterationTime(double(run_seconds()));
    state.counters["ours_Mbit/s"] = ours->bits_per_second / 1e6;
    state.counters["stock_Mbit/s"] = theirs->bits_per_second / 1e6;
    state.counters["ours_cpu_ns/B"] = ours->cpu_ns_per_byte();
    state.counters["stock_cpu_ns/B"] = theirs->cpu_ns_per_byte();
    state.counters["throughput_ratio"] = ratio(ours->bits_per_second, theirs->bits_per_second);
    state.counters["cpu_per_byte_ratio"] = ratio(ours->cpu_ns_per_byte(), theirs->cpu_ns_per_byte());
    state.counters["ours_rss_idle_KiB"] = ours->rss_idle_kib;
    state.counters["stock_rss_idle_KiB"] = theirs->rss_idle_kib;
    state.counters["ours_rss_load_KiB"] = ours->rss_load_kib;
    state.counters["stock_rss_load_KiB"] = theirs->rss_load_kib;
    state.counters["ours_anon_load_KiB"] = ours->anon_load_kib;
    state.counters["stock_anon_load_KiB"] = theirs->anon_load_kib;
    state.counters["rss_load_ratio"] = ratio(ours->rss_load_kib, theirs->rss_load_kib);
  }
}

BENCHMARK(OpenVpnClientVsStock)
    ->ArgName("download")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The 1-second intervals below a fifth of the mean.
int stalls(const std::vector<double>& intervals) {
  if (intervals.empty()) return 0;
  double mean = 0;
  for (double v : intervals) mean += v;
  mean /= double(intervals.size());
  return int(std::count_if(intervals.begin(), intervals.end(), [&](double v) { return v < mean / 5; }));
}

int occurrences(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

void OpenVpnUploadAcrossRenegotiations(benchmark::State& state) {
  Setup setup;
  setup.tag = "orn";
  setup.outer = 229;
  setup.inner = 230;
  setup.server_directives = {"reneg-sec " + std::to_string(env_seconds("TARNLINK_BENCH_RENEG_SEC", 5))};
  setup.seconds = env_seconds("TARNLINK_BENCH_RENEG_SECONDS", 60);
  Rig rig(setup);
  if (!rig_up(state, rig)) return;
  for (auto _ : state) {
    const auto runs = run_both(state, rig, false);
    if (!runs) return;
    state.SetIterationTime(double(setup.seconds));
    for (const auto& [who, m] : {std::pair{"ours", &runs->first}, std::pair{"stock", &runs->second}}) {
      const std::string w(who);
      state.counters[w + "_stalls"] = stalls(m->interval_bits_per_second);
      state.counters[w + "_intervals"] = double(m->interval_bits_per_second.size());
      state.counters[w + "_Mbit/s"] = m->bits_per_second / 1e6;
      state.counters[w + "_renegotiations"] = occurrences(m->server_log, "soft reset");
      state.counters[w + "_server_dropped"] = occurrences(m->server_log, "not initialized");
    }
  }
}

BENCHMARK(OpenVpnUploadAcrossRenegotiations)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
