// Throughput of the WireGuard engine's transport path against the physical
// limit: a bare OpenSSL EVP ChaCha20-Poly1305 seal/open of the same size.
// Decapsulation needs fresh counters (the replay window refuses repeats), so
// it runs on batches sealed outside the timed region; the bare open uses
// batches of the same shape so both touch the same amount of memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "wgengine/engine.hpp"

namespace {

using namespace tarnlink::wg;

constexpr std::size_t kPacket = 1420;
constexpr std::size_t kBatch = 256;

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
        auto copy = [](Result r) { return std::vector<std::uint8_t>(r.data.begin(), r.data.end()); };
        const auto init = copy(a->format_handshake_initiation(buf, true));
        const auto resp = copy(b->decapsulate(init, buf));
        const auto keepalive = copy(a->decapsulate(resp, buf));
        if (b->decapsulate(keepalive, buf).kind != ResultKind::Done) std::abort();
    }
};

// One EVP context keyed once; each message re-initialises only the nonce.
struct BareAead {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    BareAead() {
        std::array<std::uint8_t, 32> key{};
        key[0] = 1;
        EVP_EncryptInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nullptr, nullptr);
    }
    ~BareAead() { EVP_CIPHER_CTX_free(ctx); }

    static void nonce(std::uint8_t* n, std::uint64_t c) {
        for (int i = 0; i < 4; ++i) n[i] = 0;
        for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
    }
    void seal(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        std::uint8_t iv[12];
        nonce(iv, c);
        int len = 0;
        EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
        EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n));
        EVP_EncryptFinal_ex(ctx, out + n, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + n);
    }
    bool open(std::uint64_t c, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
        std::uint8_t iv[12];
        nonce(iv, c);
        int len = 0;
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + n));
        EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n));
        return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
    }
};

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}

void BM_BareSeal(benchmark::State& state) {
    BareAead aead;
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

void BM_Encapsulate(benchmark::State& state) {
    Pair p;
    const auto in = ip_packet();
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            Result r = p.a->encapsulate(in, p.buf);
            if (r.kind != ResultKind::WriteToNetwork) state.SkipWithError("encapsulate failed");
            benchmark::DoNotOptimize(r.data.data());
        }
    }
    report(state);
}

void BM_BareOpen(benchmark::State& state) {
    BareAead aead;
    const auto in = ip_packet();
    std::vector<std::vector<std::uint8_t>> batch(kBatch, std::vector<std::uint8_t>(kPacket + 16));
    std::array<std::uint8_t, kMaxDatagram> out{};
    std::uint64_t c = 0;
    for (auto _ : state) {
        const std::uint64_t first = c;
        for (auto& m : batch) aead.seal(c++, in.data(), in.size(), m.data());
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBatch; ++i)
            if (!aead.open(first + i, batch[i].data(), kPacket, out.data())) state.SkipWithError("open failed");
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    report(state);
}

void BM_Decapsulate(benchmark::State& state) {
    Pair p;
    const auto in = ip_packet();
    std::vector<std::vector<std::uint8_t>> batch(kBatch);
    for (auto _ : state) {
        for (auto& m : batch) {
            Result r = p.a->encapsulate(in, p.buf);
            m.assign(r.data.begin(), r.data.end());
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& m : batch)
            if (p.b->decapsulate(m, p.buf).kind != ResultKind::WriteToTunnelV4)
                state.SkipWithError("decapsulate failed");
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    report(state);
}

}  // namespace

BENCHMARK(BM_BareSeal);
BENCHMARK(BM_Encapsulate);
BENCHMARK(BM_BareOpen)->UseManualTime();
BENCHMARK(BM_Decapsulate)->UseManualTime();
