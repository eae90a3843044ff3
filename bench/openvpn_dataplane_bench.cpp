// Throughput of the OpenVPN data channel's seal and open on 1400-byte IP
// packets, against the bare library operation on the same sizes: OpenSSL
// keyed once with only the IV set per packet (for CBC, HMAC-SHA256 from
// precomputed pad states), with no framing, replay window or header work.
//
// The machine's limit, as `openssl speed -evp <cipher> -bytes 1400` measures
// it, is read at run time and shown as the counter `openssl_MBps` (for
// CBC+HMAC the CBC and HMAC figures combined: 1 / (1/cbc + 1/hmac)). Without
// the openssl command the counter is left out.
//
// Opening re-opens one sealed datagram with the replay window reset before
// each packet, so no batch of fresh packets has to be sealed in between.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "openvpn/dataplane.hpp"
#include "openvpn/dataplane_access.hpp"
#include "platform/command.hpp"

namespace {

using namespace tarnlink;
using namespace tarnlink::openvpn;

constexpr std::size_t kPacket = 1400;

enum class Suite { Gcm128, Gcm256, Cbc128Sha256 };

Cipher cipher_of(Suite s) {
  switch (s) {
    case Suite::Gcm128:
      return Cipher::Aes128Gcm;
    case Suite::Gcm256:
      return Cipher::Aes256Gcm;
    case Suite::Cbc128Sha256:
      return Cipher::Aes128Cbc;
  }
  return Cipher::Aes128Gcm;
}

// Bytes per second of `openssl speed` for one algorithm at 1400 bytes.
std::optional<double> openssl_speed(const std::vector<std::string>& selector) {
  static std::map<std::vector<std::string>, std::optional<double>> cache;
  if (auto it = cache.find(selector); it != cache.end()) return it->second;
  std::vector<std::string> words = {"openssl", "speed", "-seconds", "2", "-bytes", "1400"};
  words.insert(words.end(), selector.begin(), selector.end());
  std::optional<double> result;
  if (auto r = platform::run_process(words); r && r->exit_code == 0) {
    // The last line: the algorithm's name, then the figure in 1000s of
    // bytes per second with a trailing "k".
    std::istringstream lines(r->out);
    std::string line, last;
    while (std::getline(lines, line))
      if (!line.empty()) last = line;
    const auto at = last.find_last_of(' ');
    if (at != std::string::npos) {
      char* end = nullptr;
      const double k = std::strtod(last.c_str() + at + 1, &end);
      if (end && *end == 'k' && k > 0) result = k * 1000;
    }
  }
  cache[selector] = result;
  return result;
}

std::optional<double> machine_limit(Suite s) {
  switch (s) {
    case Suite::Gcm128:
      return openssl_speed({"-evp", "aes-128-gcm"});
    case Suite::Gcm256:
      return openssl_speed({"-evp", "aes-256-gcm"});
    case Suite::Cbc128Sha256: {
      const auto cbc = openssl_speed({"-evp", "aes-128-cbc"});
      const auto mac = openssl_speed({"-hmac", "sha256"});
      if (!cbc || !mac) return std::nullopt;
      return 1 / (1 / *cbc + 1 / *mac);
    }
  }
  return std::nullopt;
}

void report(benchmark::State& state, Suite s) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (auto limit = machine_limit(s)) state.counters["openssl_MBps"] = *limit / 1e6;
}

KeyBlock key_block() {
  KeyBlock kb;
  for (std::size_t i = 0; i < kb.bytes.size(); ++i) kb.bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return kb;
}

KeyBlock mirrored(const KeyBlock& kb) {
  KeyBlock m;
  for (std::size_t i = 0; i < 256; ++i) m.bytes[(i + 128) % 256] = kb.bytes[i];
  return m;
}

std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0x5A);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xFF;
  p[9] = 17;
  return p;
}

DataChannel channel(Suite s, const KeyBlock& kb) {
  return new_data_channel(0, cipher_of(s), Digest::Sha256, kb, kNoPeerId, FramingMode::Disabled, Compression::Disabled,
                          1500);
}

void BM_Seal(benchmark::State& state, Suite s) {
  DataChannel ch = channel(s, key_block());
  const auto in = ip_packet();
  std::array<std::uint8_t, 4352> out{};
  for (auto _ : state) {
    auto n = seal_data_packet(ch, in, out);
    if (!n) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, s);
}

void BM_Open(benchmark::State& state, Suite s) {
  const KeyBlock kb = key_block();
  DataChannel client = channel(s, kb);
  DataChannel server = channel(s, mirrored(kb));
  const auto in = ip_packet();
  std::array<std::uint8_t, 4352> wire{}, out{};
  const std::size_t n = seal_data_packet(client, in, wire).value();
  const Bytes datagram(wire.data(), n);
  for (auto _ : state) {
    DataChannelTestAccess::forget_accepted_ids(server);
    auto r = open_data_packet(server, datagram, out);
    if (!r || !*r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, s);
}

// The bare operations. GCM: the 4-byte packet id as associated data and
// 1400 bytes of plaintext. CBC: 1408 bytes (packet id and payload, padded)
// encrypted, then HMAC-SHA256 over IV and ciphertext.
class Bare {
 public:
  explicit Bare(Suite s, bool encrypt) : gcm_(s != Suite::Cbc128Sha256) {
    const EVP_CIPHER* c = s == Suite::Gcm128   ? EVP_aes_128_gcm()
                          : s == Suite::Gcm256 ? EVP_aes_256_gcm()
                                               : EVP_aes_128_cbc();
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    ctx_ = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx_, c, key.data(), nullptr, encrypt ? 1 : 0, nullptr);
    if (!gcm_) {
      EVP_CIPHER_CTX_set_padding(ctx_, 0);
      std::array<std::uint8_t, 64> pad{};
      for (auto& b : pad) b = 0x36 ^ 0x02;
      SHA256_Init(&inner_);
      SHA256_Update(&inner_, pad.data(), pad.size());
      for (auto& b : pad) b ^= 0x36 ^ 0x5C;
      SHA256_Init(&outer_);
      SHA256_Update(&outer_, pad.data(), pad.size());
    }
  }
  ~Bare() { EVP_CIPHER_CTX_free(ctx_); }

  static constexpr std::size_t kCbcBody = 1408;

  // Returns the sealed length: ciphertext and tag, or HMAC, IV, ciphertext.
  std::size_t seal(std::uint32_t id, const std::uint8_t* in, std::uint8_t* out) {
    int len = 0;
    if (gcm_) {
      std::uint8_t nonce[12] = {};
      std::memcpy(nonce, &id, 4);
      EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
      EVP_EncryptUpdate(ctx_, nullptr, &len, nonce, 4);
      EVP_EncryptUpdate(ctx_, out, &len, in, kPacket);
      EVP_EncryptFinal_ex(ctx_, out + kPacket, &len);
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out + kPacket);
      return kPacket + 16;
    }
    std::uint8_t* iv = out + 32;
    std::memset(iv, 0, 16);
    std::memcpy(iv, &id, 4);
    EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(ctx_, iv + 16, &len, in, kCbcBody);
    hmac(iv, 16 + kCbcBody, out);
    return 32 + 16 + kCbcBody;
  }

  bool open(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    int len = 0;
    if (gcm_) {
      std::uint8_t nonce[12] = {};
      EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(in + n - 16));
      EVP_DecryptUpdate(ctx_, nullptr, &len, nonce, 4);
      EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(n - 16));
      return EVP_DecryptFinal_ex(ctx_, out + len, &len) == 1;
    }
    std::uint8_t mac[32];
    hmac(in + 32, n - 32, mac);
    if (CRYPTO_memcmp(mac, in, 32) != 0) return false;
    EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, in + 32, nullptr);
    return EVP_DecryptUpdate(ctx_, out, &len, in + 48, static_cast<int>(n - 48)) == 1;
  }

 private:
  void hmac(const std::uint8_t* data, std::size_t n, std::uint8_t* mac) {
    std::uint8_t inner_hash[32];
    SHA256_CTX c = inner_;
    SHA256_Update(&c, data, n);
    SHA256_Final(inner_hash, &c);
    c = outer_;
    SHA256_Update(&c, inner_hash, 32);
    SHA256_Final(mac, &c);
  }

  bool gcm_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  SHA256_CTX inner_{}, outer_{};
};

void BM_BareSeal(benchmark::State& state, Suite s) {
  Bare bare(s, true);
  std::vector<std::uint8_t> in(Bare::kCbcBody, 0x5A);
  std::array<std::uint8_t, 4352> out{};
  std::uint32_t id = 0;
  for (auto _ : state) {
    bare.seal(++id, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  report(state, s);
}

void BM_BareOpen(benchmark::State& state, Suite s) {
  Bare sealer(s, true), opener(s, false);
  std::vector<std::uint8_t> in(Bare::kCbcBody, 0x5A);
  std::array<std::uint8_t, 4352> wire{}, out{};
  const std::size_t n = sealer.seal(0, in.data(), wire.data());
  for (auto _ : state) {
    if (!opener.open(wire.data(), n, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, s);
}

}  // namespace

BENCHMARK_CAPTURE(BM_BareSeal, aes128gcm, Suite::Gcm128);
BENCHMARK_CAPTURE(BM_Seal, aes128gcm, Suite::Gcm128);
BENCHMARK_CAPTURE(BM_BareOpen, aes128gcm, Suite::Gcm128);
BENCHMARK_CAPTURE(BM_Open, aes128gcm, Suite::Gcm128);
BENCHMARK_CAPTURE(BM_BareSeal, aes256gcm, Suite::Gcm256);
BENCHMARK_CAPTURE(BM_Seal, aes256gcm, Suite::Gcm256);
BENCHMARK_CAPTURE(BM_BareOpen, aes256gcm, Suite::Gcm256);
BENCHMARK_CAPTURE(BM_Open, aes256gcm, Suite::Gcm256);
BENCHMARK_CAPTURE(BM_BareSeal, aes128cbc_sha256, Suite::Cbc128Sha256);
BENCHMARK_CAPTURE(BM_Seal, aes128cbc_sha256, Suite::Cbc128Sha256);
BENCHMARK_CAPTURE(BM_BareOpen, aes128cbc_sha256, Suite::Cbc128Sha256);
BENCHMARK_CAPTURE(BM_Open, aes128cbc_sha256, Suite::Cbc128Sha256);
