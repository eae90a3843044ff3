// TCP throughput through the userspace WireGuard pump against wireguard-go
// as the client of the same wireguard-go server, measured with iperf3.
//
// Two namespaces of the benchmark's own joined by a veth pair
// (10.231.0.1/24 in "a", 10.231.0.2/24 in "b"). In "a": wireguard-go as the
// server (10.232.0.1) and an iperf3 server. In "b", in turn: our pump on the
// TUN device (10.232.0.2/24), then wireguard-go as the client with the same
// key and address. iperf3 runs in "b" as the client, uploading (our
// encapsulation path) or with -R downloading (our decapsulation path).
// Sockets in both namespaces get 7 MiB buffers by default, so that neither
// the server nor wireguard-go as client drops datagrams for want of room.
//
// Each client makes two runs per direction: one at full speed, for its
// throughput, and one paced at pace_mbit() (TARNLINK_BENCH_PACE_MBIT,
// default 500 Mbit/s), for the CPU time its process spent per byte moved
// (ours: getrusage of this process, which runs only the pump meanwhile;
// wireguard-go's: /proc/<pid>/stat): at one rate both do the same work per
// second, so the CPU figures compare alike. Reported: both figures of both
// clients and the ratios ours / wireguard-go's. Needs root; each run lasts
// TARNLINK_BENCH_SECONDS (default 10) seconds.
#include <benchmark/benchmark.h>

#include <optional>

#include "../tests/interop/pump_rig.hpp"
#include "iperf_support.hpp"

namespace {

using namespace tarnlink;
using namespace std::chrono_literals;
namespace tt = tarnlink::testing;
using namespace tt::pump_rig;
using namespace tarnlink::bench;

struct Measure {
  double bits_per_second = 0;
  double bytes = 0;
  Cpu cpu;
  double ns_per_byte(double seconds) const { return bytes > 0 ? seconds * 1e9 / bytes : 0; }
  double cpu_ns_per_byte() const { return ns_per_byte(cpu.total()); }
};

class Rig {
 public:
  Rig() {
    if (auto why = tt::netns_unavailable(); !why.empty()) {
      error_ = why;
      return;
    }
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/iperf3"})
      if (!tt::executable_exists(tool)) {
        error_ = std::string(tool) + " missing";
        return;
      }
    pair_.emplace("tlk-pbench-a-", "tlk-pbench-b-", std::string(kOuterA) + "/24", std::string(kOuterB) + "/24");
    if (!pair_->ok()) {
      error_ = "cannot set up the namespaces";
      return;
    }
    // Large socket buffers, as the pump asks for its own.
    for (const auto& ns : {pair_->a(), pair_->b()}) {
      if (!size_socket_buffers(ns)) {
        error_ = "cannot size the socket buffers in " + ns;
        return;
      }
    }
    const wg::Key server_priv = wg::x25519_generate();
    client_priv_ = wg::x25519_generate();
    wg::x25519_public(server_priv, server_pub_);
    wg::x25519_public(client_priv_, client_pub_);
    server_.emplace(pair_->a(), tt::unique_name("tlkws"), dir_.path(), std::string(kInnerA) + "/24", kServerPort,
                    server_priv);
    if (!server_->start() || !server_->set_peer(client_pub_, std::string(kInnerB) + "/32")) {
      error_ = "cannot start the wireguard-go server";
      return;
    }
    if (!iperf_server_.start(pair_->a(), kInnerA, dir_.path())) error_ = "iperf3 server did not start";
  }

  const std::string& error() const { return error_; }

  // Runs iperf3 from "b" with our pump as the client side, paced at
  // `mbit` unless 0.
  std::optional<Measure> with_pump(bool download, int mbit) {
    auto started = start_pump_in(pair_->b(), client_config(client_priv_, server_pub_));
    if (!started) return std::nullopt;
    std::optional<tunnel::WgPump> pump(std::move(*started));
    if (!warm_up()) return std::nullopt;
    const Cpu cpu0 = process_cpu();
    auto m = iperf(download, mbit);
    const Cpu cpu1 = process_cpu();
    tunnel::stop_pump(std::move(*pump));
    if (m) m->cpu = cpu1 - cpu0;
    return m;
  }

  // The same with wireguard-go as the client.
  std::optional<Measure> with_wireguard_go(bool download, int mbit) {
    tt::WireguardGo client(pair_->b(), tt::unique_name("tlkwc"), dir_.path(), std::string(kInnerB) + "/24", 0,
                           client_priv_);
    if (!client.start() ||
        !client.set_peer(server_pub_, std::string(kInnerA) + "/24",
                         {"endpoint", std::string(kOuterA) + ":" + std::to_string(kServerPort)}))
      return std::nullopt;
    if (!warm_up()) return std::nullopt;
    const Cpu cpu0 = pid_cpu(client.pid());
    auto m = iperf(download, mbit);
    const Cpu cpu1 = pid_cpu(client.pid());
    if (m) m->cpu = cpu1 - cpu0;
    return m;
  }

 private:
  // A handshake and a first round trip before the measurement.
  bool warm_up() { return ping_once(pair_->b(), kInnerA); }

  std::optional<Measure> iperf(bool download, int mbit) {
    const auto r = run_iperf(pair_->b(), kInnerA, download, (dir_ / "iperf3.json").string(), mbit);
    if (!r) return std::nullopt;
    Measure m;
    m.bits_per_second = r->bits_per_second;
    m.bytes = r->bytes;
    return m;
  }

  tt::TempDir dir_;
  std::optional<tt::NetnsPair> pair_;
  std::optional<tt::WireguardGo> server_;
  wg::Key client_priv_{}, client_pub_{}, server_pub_{};
  IperfServer iperf_server_;
  std::string error_;
};

void PumpVsWireguardGo(benchmark::State& state) {
  const bool download = state.range(0) != 0;
  Rig rig;
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  for (auto _ : state) {
    const auto ours = rig.with_pump(download, 0);
    const auto theirs = rig.with_wireguard_go(download, 0);
    const auto ours_paced = rig.with_pump(download, pace_mbit());
    const auto theirs_paced = rig.with_wireguard_go(download, pace_mbit());
    if (!ours || !theirs || !ours_paced || !theirs_paced) {
      state.SkipWithError("an iperf3 run failed");
      return;
    }
    state.SetIterationTime(double(run_seconds()));
    state.counters["pump_Mbit/s"] = ours->bits_per_second / 1e6;
    state.counters["wggo_Mbit/s"] = theirs->bits_per_second / 1e6;
    state.counters["throughput_ratio"] = ours->bits_per_second / theirs->bits_per_second;
    state.counters["paced_Mbit/s"] = pace_mbit();
    state.counters["pump_cpu_ns/B"] = ours_paced->cpu_ns_per_byte();
    state.counters["wggo_cpu_ns/B"] = theirs_paced->cpu_ns_per_byte();
    state.counters["pump_sys_ns/B"] = ours_paced->ns_per_byte(ours_paced->cpu.sys);
    state.counters["wggo_sys_ns/B"] = theirs_paced->ns_per_byte(theirs_paced->cpu.sys);
    state.counters["cpu_per_byte_ratio"] = ratio(ours_paced->cpu_ns_per_byte(), theirs_paced->cpu_ns_per_byte());
    // At full speed too, for reference: the faster client does more per
    // second and may pay less per byte for it.
    state.counters["full_cpu_per_byte_ratio"] = ratio(ours->cpu_ns_per_byte(), theirs->cpu_ns_per_byte());
  }
}

BENCHMARK(PumpVsWireguardGo)
    ->ArgName("download")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
