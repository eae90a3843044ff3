// Throughput of the WireGuard engine's transport path against the machine's
// limit for ChaCha20-Poly1305 on one 1420-byte packet:
//  - `openssl speed -aead -evp chacha20-poly1305 -bytes 1420`, read at
//    start, shown as the counter "openssl_MBps" and as "x_openssl", how
//    many times slower than it a benchmark runs. With OpenSSL 3.0 this is
//    a streaming figure even with -aead: speed's per-message AEAD loop
//    serves the GCM, CCM and OCB modes only, so for ChaCha20-Poly1305 it
//    times one long run of updates with no nonce, no finish and no tag
//    (BM_StreamingCeiling does the same in process). A whole message pays
//    on top a fixed cost that no call sequence avoids: the nonce set-up,
//    the Poly1305 key block and finish, and handing the tag out (together
//    about 0.5 us here: BM_FixedCost, the engine's AEAD sealing empty messages);
//  - the fastest correct whole-message seal and open with the libraries
//    linked: OpenSSL EVP with a keyed-once context, and libsodium's IETF
//    ChaCha20-Poly1305 (both measured);
//  - the engine's encapsulate and decapsulate.
// Decapsulation needs fresh counters (the replay window refuses repeats), so
// it runs on batches sealed outside the timed region; the bare opens use
// batches of the same shape so all touch the same amount of memory. Those
// regions are timed in processor time, as the others and openssl speed are,
// so that a busy machine does not count against them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/aead.hpp"
#include "platform/command.hpp"
#include "wgengine/engine.hpp"

namespace {

using namespace tarnlink::wg;

constexpr std::size_t kPacket = 1420;
constexpr std::size_t kBatch = 256;

// openssl speed's figure in bytes per second, or 0 when the command is
// missing or says something unexpected. Run once.
double openssl_speed() {
  static const double figure = [] {
    auto out = tarnlink::platform::run_process(
        {"openssl", "speed", "-seconds", "2", "-aead", "-evp", "chacha20-poly1305", "-bytes", std::to_string(kPacket)});
    if (!out || out->exit_code != 0) return 0.0;
    // The last line reads "ChaCha20-Poly1305  1245942.25k" (in 1000s of
    // bytes per second).
    std::istringstream lines(out->out);
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    std::istringstream words(last);
    std::string name, value;
    if (!(words >> name >> value) || value.empty() || value.back() != 'k') return 0.0;
    try {
      return std::stod(value.substr(0, value.size() - 1)) * 1000.0;
    } catch (...) {
      return 0.0;
    }
  }();
  return figure;
}

// Processor time of the process in seconds (the benchmarks run on one
// thread).
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0x5a);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

struct Pair {
  std::unique_ptr<Session> a, b;
  std::array<std::uint8_t, kMaxDatagram> buf{};

  Pair() {
    const Key ka = x25519_generate(), kb = x25519_generate();
    Key pa, pb;
    x25519_public(ka, pa);
    x25519_public(kb, pb);
    SessionConfig ca, cb;
    ca.static_private = ka;
    ca.peer_public = pb;
    cb.static_private = kb;
    cb.peer_public = pa;
    a = std::move(*Session::create(ca));
    b = std::move(*Session::create(cb));
    auto copy = [](const Outcome& r) { return std::vector<std::uint8_t>(r->data.begin(), r->data.end()); };
    const auto init = copy(a->format_handshake_initiation(buf, true));
    const auto resp = copy(b->decapsulate(init, buf));
    const auto keepalive = copy(a->decapsulate(resp, buf));
    auto last = b->decapsulate(keepalive, buf);
    if (!last || last->action != Action::Done) std::abort();
  }
};

const std::array<std::uint8_t, 32> kKey = {1, 2, 3};

// OpenSSL with the fewest per-message calls: one context keyed once; per
// message the nonce, one update, final, and the tag.
struct EvpAead {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EvpAead() { EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), kKey.data(), nullptr, 1, nullptr); }
  ~EvpAead() { EVP_CIPHER_CTX_free(ctx); }
  void seal(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto iv = tarnlink::crypto::counter_nonce(c);
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), 1, nullptr);
    EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
    EVP_CipherFinal_ex(ctx, out + n, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
  }
  bool open(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto iv = tarnlink::crypto::counter_nonce(c);
    int len = 0;
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv.data(), 0, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + n));
    EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n));
    return EVP_CipherFinal_ex(ctx, out + n, &len) == 1;
  }
};

// libsodium's IETF ChaCha20-Poly1305: one call per message.
struct SodiumAead {
  SodiumAead() {
    if (sodium_init() < 0) std::abort();
  }
  void seal(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto iv = tarnlink::crypto::counter_nonce(c);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + n, nullptr, in, n, nullptr, 0, nullptr, iv.data(),
                                                       kKey.data());
  }
  bool open(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const auto iv = tarnlink::crypto::counter_nonce(c);
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, n, in + n, nullptr, 0, iv.data(),
                                                              kKey.data()) == 0;
  }
};

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
  const double limit = openssl_speed();
  if (limit <= 0) return;
  state.counters["openssl_MBps"] = limit / 1e6;
  // Seconds per packet at the limit, against the measured seconds per
  // packet: the benchmark's time relative to the machine's ceiling.
  const double limit_per_packet = kPacket / limit;
  state.counters["x_openssl"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch) * limit_per_packet,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename A>
void BM_BareSeal(benchmark::State& state) {
  A aead;
  const auto in = ip_packet();
  std::array<std::uint8_t, kMaxDatagram> out{};
  std::uint64_t c = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      aead.seal(c++, in.data(), in.size(), out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state);
}

template <typename A>
void BM_BareOpen(benchmark::State& state) {
  A aead;
  const auto in = ip_packet();
  std::vector<std::vector<std::uint8_t>> batch(kBatch, std::vector<std::uint8_t>(kPacket + 16));
  std::array<std::uint8_t, kMaxDatagram> out{};
  std::uint64_t c = 0;
  for (auto _ : state) {
    const std::uint64_t first = c;
    for (auto& m : batch) aead.seal(c++, in.data(), in.size(), m.data());
    const double t0 = cpu_seconds();
    for (std::size_t i = 0; i < kBatch; ++i)
      if (!aead.open(first + i, batch[i].data(), kPacket, out.data())) state.SkipWithError("open failed");
    state.SetIterationTime(cpu_seconds() - t0);
  }
  report(state);
}

// What openssl speed times, in process: one long stream of updates of the
// packet's size with no per-message set-up and no tag. Not a usable AEAD;
// the ceiling under the same load as the benchmarks beside it.
void BM_StreamingCeiling(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto iv = tarnlink::crypto::counter_nonce(0);
  EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), kKey.data(), iv.data(), 1, nullptr);
  const auto in = ip_packet();
  std::array<std::uint8_t, kMaxDatagram> out{};
  int len = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  report(state);
}

// What a message costs beyond its bytes: crypto::Aead sealing nothing.
void BM_FixedCost(benchmark::State& state) {
  auto aead = tarnlink::crypto::Aead::create(tarnlink::crypto::AeadAlgorithm::ChaCha20Poly1305, kKey);
  if (!aead) std::abort();
  std::array<std::uint8_t, 16> tag{};
  std::uint64_t c = 0;
  for (auto _ : state) {
    if (!aead->seal(tarnlink::crypto::counter_nonce(c++), {}, {}, tag)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(tag.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Encapsulate(benchmark::State& state) {
  Pair p;
  const auto in = ip_packet();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      Outcome r = p.a->encapsulate(in, p.buf);
      if (!r || r->action != Action::WriteToNetwork) state.SkipWithError("encapsulate failed");
      benchmark::DoNotOptimize(r->data.data());
    }
  }
  report(state);
}

void BM_Decapsulate(benchmark::State& state) {
  Pair p;
  const auto in = ip_packet();
  std::vector<std::vector<std::uint8_t>> batch(kBatch);
  for (auto _ : state) {
    for (auto& m : batch) {
      Outcome r = p.a->encapsulate(in, p.buf);
      m.assign(r->data.begin(), r->data.end());
    }
    const double t0 = cpu_seconds();
    for (auto& m : batch) {
      Outcome r = p.b->decapsulate(m, p.buf);
      if (!r || r->action != Action::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
    }
    state.SetIterationTime(cpu_seconds() - t0);
  }
  report(state);
}

}  // namespace

BENCHMARK(BM_StreamingCeiling);
BENCHMARK(BM_FixedCost);
BENCHMARK(BM_BareSeal<EvpAead>);
BENCHMARK(BM_BareSeal<SodiumAead>);
BENCHMARK(BM_Encapsulate);
BENCHMARK(BM_BareOpen<EvpAead>)->UseManualTime();
BENCHMARK(BM_BareOpen<SodiumAead>)->UseManualTime();
BENCHMARK(BM_Decapsulate)->UseManualTime();
