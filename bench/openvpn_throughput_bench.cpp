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
// OpenVpnClientVsStock: each client, once up, makes two runs per
// direction: one at full speed, for its throughput, and one paced at
// TARNLINK_BENCH_PACE_MBIT (default 200 Mbit/s, which the stock client
// carries in both directions even on a busy machine), for the CPU
// time its process spent per byte moved (utime + stime of all its threads
// from /proc/<pid>/stat, read before and after the run): at one rate both
// clients do the same work per second, so their CPU figures compare alike,
// where at full speed the faster one moves larger batches and looks
// cheaper for it. TARNLINK_BENCH_ROUNDS (default 3) rounds, the clients'
// order alternating from round to round, so that a change in the machine's
// load falls on both. Reported per direction: the medians over the rounds
// of each client's full-speed throughput, its rate and CPU time per byte
// when paced, and of the ratios ours / stock taken within each round (the
// highest paced CPU ratio and the lowest throughput ratio too); each
// client's resident size (VmRSS from /proc/<pid>/status) idle after a first
// round trip and at its highest under load, with its anonymous part (heap
// and stacks; the rest is mapped code and libraries). With
// TARNLINK_BENCH_BASELINE_CLI naming another build of the binary, that one
// runs as a third client in every round ("base_"), to set a change beside
// the code before it in the same run. Needs root; each run lasts
// TARNLINK_BENCH_SECONDS (default 10) seconds.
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
  std::vector<double> interval_bits_per_second;
  // What the server logged during the run.
  std::string server_log;
  double cpu_ns_per_byte() const { return bytes > 0 ? cpu_seconds * 1e9 / bytes : 0; }
};

// What one client did while it was up: its runs, in the order asked for,
// and its resident size.
struct ClientRuns {
  std::vector<Measure> runs;
  double rss_idle_kib = 0;
  double rss_load_kib = 0;
  // The anonymous part (heap, stacks) at its highest under load; the rest
  // of the resident size is mapped code and libraries.
  double anon_load_kib = 0;
};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int s = v ? std::atoi(v) : 0;
  return s > 0 ? s : fallback;
}

// The clients a run compares: ours, the stock one, and another build of
// ours (TARNLINK_BENCH_BASELINE_CLI) when one is named.
enum class Client { Ours, Stock, Baseline };

const char* baseline_cli() {
  const char* v = std::getenv("TARNLINK_BENCH_BASELINE_CLI");
  return v && *v ? v : nullptr;
}

// The paced rate unless TARNLINK_BENCH_PACE_MBIT names another.
constexpr int kPaceMbit = 200;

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

  // Brings the client up and runs iperf3 once per entry of `paces` (Mbit/s,
  // 0 for full speed) in that direction; nothing when it does not come up
  // or a run fails.
  std::optional<ClientRuns> with(Client client, bool download, const std::vector<int>& paces) {
    if (client == Client::Stock) {
      const std::string log = (dir_ / "openvpn-client.log").string();
      std::remove(log.c_str());
      const pid_t pid = tt::spawn({"ip", "netns", "exec", server_.client_ns(), "openvpn", "--config",
                                   (dir_ / "client.ovpn").string(), "--route-noexec", "--disable-dco",
                                   "--data-ciphers", "AES-256-GCM", "--verb", "3"},
                                  log);
      return measure(
          pid, download, paces,
          [&] { return tt::read_file(log).find("Initialization Sequence Completed") != std::string::npos; },
          SIGTERM);
    }
    const std::string log = (dir_ / "cli.log").string();
    std::remove(log.c_str());
    const std::string binary = client == Client::Baseline ? baseline_cli() : TARNLINK_CLI_PATH;
    const pid_t pid = tt::spawn({"ip", "netns", "exec", server_.client_ns(), "env", "-u", "XDG_CONFIG_HOME", "-u",
                                 "XDG_DATA_HOME", "HOME=" + (dir_ / "home").string(), "TMPDIR=" + dir_.path().string(),
                                 "TARNLINK_LOG_STYLE=never", binary, "connect-file", (dir_ / "client.ovpn").string(),
                                 "--no-routes"},
                                log);
    return measure(
        pid, download, paces, [&] { return tt::read_file(log).find("connected\n") != std::string::npos; }, SIGINT);
  }

  std::string logs() const {
    return "server:\n" + server_.server_log() + "\nours:\n" + tt::read_file((dir_ / "cli.log").string()) +
           "\nstock:\n" + tt::read_file((dir_ / "openvpn-client.log").string());
  }

 private:
  // Waits (bounded) for the client at `pid` to come up, warms the tunnel,
  // measures the iperf3 runs, and ends the client with `stop_signal`.
  template <typename Up>
  std::optional<ClientRuns> measure(pid_t pid, bool download, const std::vector<int>& paces, Up up,
                                    int stop_signal) {
    if (pid <= 0) return std::nullopt;
    std::optional<ClientRuns> out;
    if (wait_until(up, 30s) && ping_once(server_.client_ns(), server_.server_tunnel_address())) {
      ClientRuns c;
      c.rss_idle_kib = pid_status_kib(pid, "VmRSS:");
      c.rss_load_kib = c.rss_idle_kib;
      c.anon_load_kib = pid_status_kib(pid, "RssAnon:");
      for (const int pace : paces) {
        const std::size_t log_from = server_.server_log().size();
        const Cpu cpu0 = pid_cpu(pid);
        const auto r = run_iperf(
            server_.client_ns(), server_.server_tunnel_address(), download, (dir_ / "iperf3.json").string(),
            [&] {
              c.rss_load_kib = std::max(c.rss_load_kib, pid_status_kib(pid, "VmRSS:"));
              c.anon_load_kib = std::max(c.anon_load_kib, pid_status_kib(pid, "RssAnon:"));
            },
            pace, seconds_);
        if (!r) break;
        Measure m;
        m.bits_per_second = r->bits_per_second;
        m.bytes = r->bytes;
        m.cpu_seconds = (pid_cpu(pid) - cpu0).total();
        m.interval_bits_per_second = r->interval_bits_per_second;
        const std::string log = server_.server_log();
        m.server_log = log.size() > log_from ? log.substr(log_from) : std::string();
        c.runs.push_back(std::move(m));
      }
      if (c.runs.size() == paces.size()) out = std::move(c);
    }
    ::kill(pid, stop_signal);
    tt::wait_bounded(pid, 15s);
    return out;
  }

  int seconds_;
  tt::TempDir dir_{"ovbench"};
  tt::OpenVpnServerRig server_;
  IperfServer iperf_server_;
  std::string error_;
};

// One client's runs; nothing (the benchmark skipped, the logs on stderr)
// when they fail.
std::optional<ClientRuns> run_client(benchmark::State& state, Rig& rig, Client client, bool download,
                                     const std::vector<int>& paces) {
  auto runs = rig.with(client, download, paces);
  if (!runs) {
    std::fprintf(stderr, "%s\n", rig.logs().c_str());
    state.SkipWithError(client == Client::Stock      ? "the stock client's run failed"
                        : client == Client::Baseline ? "the baseline client's run failed"
                                                     : "our client's run failed");
  }
  return runs;
}

// False (the benchmark skipped) when the rig did not come up.
bool rig_up(benchmark::State& state, const Rig& rig) {
  if (rig.error().empty()) return true;
  state.SkipWithError(("skipped: " + rig.error()).c_str());
  return false;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of one client over the rounds: full speed (run 0) and paced
// (run 1).
struct Series {
  std::vector<double> mbit, paced_mbit, paced_cpu, full_cpu;
  double rss_idle = 0, rss_load = 0, anon_load = 0;

  void add(const ClientRuns& c) {
    mbit.push_back(c.runs[0].bits_per_second / 1e6);
    full_cpu.push_back(c.runs[0].cpu_ns_per_byte());
    paced_mbit.push_back(c.runs[1].bits_per_second / 1e6);
    paced_cpu.push_back(c.runs[1].cpu_ns_per_byte());
    rss_idle = std::max(rss_idle, c.rss_idle_kib);
    rss_load = std::max(rss_load, c.rss_load_kib);
    anon_load = std::max(anon_load, c.anon_load_kib);
  }
};

// Each figure's ratio to stock's, round by round.
std::vector<double> ratios(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> r;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) r.push_back(ratio(ours[i], theirs[i]));
  return r;
}

void report(benchmark::State& state, const std::string& who, const Series& s, const Series& stock) {
  state.counters[who + "_Mbit/s"] = median(s.mbit);
  state.counters[who + "_paced_Mbit/s"] = median(s.paced_mbit);
  state.counters[who + "_cpu_ns/B"] = median(s.paced_cpu);
  state.counters[who + "_rss_idle_KiB"] = s.rss_idle;
  state.counters[who + "_rss_load_KiB"] = s.rss_load;
  state.counters[who + "_anon_load_KiB"] = s.anon_load;
  if (&s == &stock) return;
  const std::string prefix = who == "ours" ? "" : who + "_";
  const auto throughput = ratios(s.mbit, stock.mbit);
  const auto cpu = ratios(s.paced_cpu, stock.paced_cpu);
  state.counters[prefix + "throughput_ratio"] = median(throughput);
  state.counters[prefix + "throughput_ratio_min"] = *std::min_element(throughput.begin(), throughput.end());
  state.counters[prefix + "cpu_per_byte_ratio"] = median(cpu);
  state.counters[prefix + "cpu_per_byte_ratio_max"] = *std::max_element(cpu.begin(), cpu.end());
  // At full speed too, for reference: the faster client moves more per
  // wake-up and may pay less per byte for it.
  state.counters[prefix + "full_cpu_per_byte_ratio"] = median(ratios(s.full_cpu, stock.full_cpu));
  state.counters[prefix + "rss_load_ratio"] = ratio(s.rss_load, stock.rss_load);
}

void OpenVpnClientVsStock(benchmark::State& state) {
  const bool download = state.range(0) != 0;
  const int rounds = env_int("TARNLINK_BENCH_ROUNDS", 3);
  const std::vector<int> paces = {0, pace_mbit(kPaceMbit)};
  std::vector<Client> clients = {Client::Ours, Client::Stock};
  if (baseline_cli()) clients.push_back(Client::Baseline);
  Rig rig;
  if (!rig_up(state, rig)) return;
  for (auto _ : state) {
    Series ours, stock, base;
    for (int round = 0; round < rounds; ++round) {
      // Ours first in even rounds, last in odd ones.
      std::vector<Client> order = clients;
      if (round % 2) std::reverse(order.begin(), order.end());
      for (Client client : order) {
        const auto runs = run_client(state, rig, client, download, paces);
        if (!runs) return;
        (client == Client::Ours ? ours : client == Client::Stock ? stock : base).add(*runs);
      }
    }
    state.SetIterationTime(double(run_seconds()));
    state.counters["rounds"] = rounds;
    state.counters["paced_Mbit/s"] = pace_mbit(kPaceMbit);
    report(state, "ours", ours, stock);
    report(state, "stock", stock, stock);
    if (baseline_cli()) report(state, "base", base, stock);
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
  setup.server_directives = {"reneg-sec " + std::to_string(env_int("TARNLINK_BENCH_RENEG_SEC", 5))};
  setup.seconds = env_int("TARNLINK_BENCH_RENEG_SECONDS", 60);
  Rig rig(setup);
  if (!rig_up(state, rig)) return;
  for (auto _ : state) {
    const auto ours = run_client(state, rig, Client::Ours, false, {0});
    if (!ours) return;
    const auto stock = run_client(state, rig, Client::Stock, false, {0});
    if (!stock) return;
    state.SetIterationTime(double(setup.seconds));
    for (const auto& [who, m] : {std::pair{"ours", &ours->runs[0]}, std::pair{"stock", &stock->runs[0]}}) {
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
