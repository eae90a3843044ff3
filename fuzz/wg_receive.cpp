// The WireGuard engine's receive path with whatever a sender on the network
// can put in a datagram. Two engines, `ours` and a peer, share a fake
// clock; the input is a series of steps that feed `ours`:
//   0  a raw datagram of any length and type;
//   1  a handshake message whose mac1 the harness makes valid (anyone who
//      knows our public key can), so the fuzzer reaches the Noise code;
//   2  a cookie reply the harness seals for our last handshake message,
//      carrying a cookie of the fuzzer's choosing;
//   3  a packet the peer encrypts (authenticated, any contents inside);
//   4  time passing, with both engines' timers run.
// The first byte chooses whether a handshake is under way or complete
// before the steps, and whether a preshared key is in use. Whatever the
// engine answers must point into the buffer it was given, and what it
// hands to the TUN device must be a packet of the version it says.
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/clock.hpp"
#include "fuzz_support.hpp"
#include "wgengine/engine.hpp"

namespace wg = tarnlink::wg;
using tarnlink::Bytes;

namespace {

using Key = std::array<uint8_t, 32>;

// The wire layout the harness writes into: message types, sizes and the
// offsets of the fields it fills in.
constexpr uint8_t kInitiation = 1, kResponse = 2, kCookieReply = 3;
constexpr size_t kInitiationSize = 148, kInitiationMac1 = 116;
constexpr size_t kResponseSize = 92, kResponseMac1 = 60;
constexpr size_t kCookieSize = 64, kCookieNonce = 8, kCookieSealed = 32;

uint32_t load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

Key public_of(const Key& priv) {
  Key pub{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  size_t len = pub.size();
  FUZZ_CHECK(k && EVP_PKEY_get_raw_public_key(k, pub.data(), &len) == 1, "X25519 public key");
  EVP_PKEY_free(k);
  return pub;
}

Key hash(std::string_view label, const Key& pub) {
  Key out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(c, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(c, label.data(), label.size());
  EVP_DigestUpdate(c, pub.data(), pub.size());
  EVP_DigestFinal_ex(c, out.data(), &len);
  EVP_MD_CTX_free(c);
  return out;
}

// Keyed BLAKE2s with a 16-byte output.
void mac16(const Key& key, Bytes data, uint8_t* out) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  size_t size = 16, len = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  FUZZ_CHECK(EVP_MAC_init(c, key.data(), key.size(), params) == 1, "BLAKE2SMAC init");
  EVP_MAC_update(c, data.data(), data.size());
  EVP_MAC_final(c, out, &len, 16);
  EVP_MAC_CTX_free(c);
}

struct Keys {
  Key ours_priv{}, peer_priv{}, ours_pub{}, peer_pub{}, psk{};
  Key mac1_to_ours{}, cookie_from_peer{};
  Keys() {
    for (int i = 0; i < 32; ++i) {
      ours_priv[i] = uint8_t(0x11 + i);
      peer_priv[i] = uint8_t(0x91 + i);
      psk[i] = uint8_t(0x33);
    }
    ours_pub = public_of(ours_priv);
    peer_pub = public_of(peer_priv);
    mac1_to_ours = hash("mac1----", ours_pub);
    cookie_from_peer = hash("cookie--", peer_pub);
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

struct Rig {
  std::shared_ptr<tarnlink::FakeClock> clock = std::make_shared<tarnlink::FakeClock>();
  std::unique_ptr<wg::Session> ours, peer;
  std::array<uint8_t, wg::kMaxDatagram> buf{};
  // Our last handshake message: the cookie reply's receiver index and AD.
  uint32_t last_sender = 0;
  std::array<uint8_t, 16> last_mac1{};

  explicit Rig(bool psk) {
    const Keys& k = keys();
    wg::SessionConfig a{k.ours_priv, k.peer_pub, std::nullopt, uint16_t{25}, 0x0000ab00, clock, {}};
    wg::SessionConfig b{k.peer_priv, k.ours_pub, std::nullopt, std::nullopt, 0x0000cd00, clock, {}};
    static_assert(std::is_same_v<decltype(a.static_private), Key>);
    if (psk) a.preshared_key = b.preshared_key = k.psk;
    ours = std::move(*wg::Session::create(a));
    peer = std::move(*wg::Session::create(b));
  }

  // Checks an answer and gives the datagram to send, if it is one.
  std::optional<std::vector<uint8_t>> check(const wg::Outcome& r, std::span<uint8_t> dst) {
    if (!r || r->action == wg::Action::Done) return std::nullopt;
    FUZZ_CHECK(!r->data.empty(), "an answer to act on is not empty");
    FUZZ_CHECK(r->data.data() >= dst.data() && r->data.data() + r->data.size() <= dst.data() + dst.size(),
               "an answer lies in the given buffer");
    if (r->action == wg::Action::WriteToTunnelV4) FUZZ_CHECK(r->data[0] >> 4 == 4, "an IPv4 packet for the TUN device");
    if (r->action == wg::Action::WriteToTunnelV6) FUZZ_CHECK(r->data[0] >> 4 == 6, "an IPv6 packet for the TUN device");
    if (r->action != wg::Action::WriteToNetwork) return std::nullopt;
    return std::vector<uint8_t>(r->data.begin(), r->data.end());
  }

  void note_sent(std::span<const uint8_t> d) {
    if (d.size() == kInitiationSize && d[0] == kInitiation) {
      last_sender = load32(d.data() + 4);
      std::memcpy(last_mac1.data(), d.data() + kInitiationMac1, 16);
    } else if (d.size() == kResponseSize && d[0] == kResponse) {
      last_sender = load32(d.data() + 4);
      std::memcpy(last_mac1.data(), d.data() + kResponseMac1, 16);
    }
  }

  // Hands a datagram to one side and carries every answer across, a
  // bounded number of times.
  void deliver(bool to_ours, std::vector<uint8_t> datagram, int hops = 8) {
    for (int guard = 0; guard < 64; ++guard) {
      wg::Session& s = to_ours ? *ours : *peer;
      auto out = check(s.decapsulate(datagram, buf), buf);
      if (!out) {
        if (datagram.empty()) return;
        datagram.clear();  // then drain what the engine queued
        continue;
      }
      if (to_ours) note_sent(*out);
      if (hops > 0) deliver(!to_ours, *out, hops - 1);
      datagram.clear();
    }
  }

  void send_from(bool from_ours, const wg::Outcome& r) {
    auto out = check(r, buf);
    if (!out) return;
    if (from_ours) note_sent(*out);
    deliver(!from_ours, std::move(*out));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_CHECK(sodium_init() >= 0, "libsodium");
  (void)keys();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  const uint8_t setup = parts.byte();
  Rig rig(setup & 4);
  if (setup & 1) {
    // A handshake of ours in flight.
    wg::Outcome r = rig.ours->format_handshake_initiation(rig.buf, true);
    if (setup & 2) rig.send_from(true, r);  // and answered: a session exists
    else if (auto sent = rig.check(r, rig.buf)) rig.note_sent(*sent);
  }

  for (int steps = 0; steps < 64 && !parts.empty(); ++steps) {
    const uint8_t op = parts.byte() % 5;
    Bytes piece = parts.piece();
    std::vector<uint8_t> d(piece.begin(), piece.end());
    switch (op) {
      case 0:
        rig.deliver(true, std::move(d));
        break;
      case 1:
        if (d.size() == kInitiationSize) {
          d[0] = kInitiation, d[1] = d[2] = d[3] = 0;
          mac16(keys().mac1_to_ours, Bytes(d).first(kInitiationMac1), d.data() + kInitiationMac1);
        } else if (d.size() == kResponseSize) {
          d[0] = kResponse, d[1] = d[2] = d[3] = 0;
          mac16(keys().mac1_to_ours, Bytes(d).first(kResponseMac1), d.data() + kResponseMac1);
        }
        rig.deliver(true, std::move(d));
        break;
      case 2: {
        std::array<uint8_t, kCookieSize> m{};
        m[0] = kCookieReply;
        store32(m.data() + 4, rig.last_sender);
        uint8_t cookie[16] = {};
        if (!d.empty()) std::memcpy(cookie, d.data(), std::min<size_t>(d.size(), 16));
        for (size_t i = 0; i < 24; ++i) m[kCookieNonce + i] = d.size() > 16 + i ? d[16 + i] : uint8_t(i);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(m.data() + kCookieSealed, &len, cookie, 16, rig.last_mac1.data(),
                                                   16, nullptr, m.data() + kCookieNonce,
                                                   keys().cookie_from_peer.data());
        rig.deliver(true, std::vector<uint8_t>(m.begin(), m.end()));
        break;
      }
      case 3:
        if (d.size() > wg::kMaxDatagram - wg::kDataOverhead) d.resize(wg::kMaxDatagram - wg::kDataOverhead);
        rig.send_from(false, rig.peer->encapsulate(d, rig.buf));
        break;
      case 4: {
        uint32_t ms = 0;
        for (size_t i = 0; i < d.size() && i < 3; ++i) ms = ms << 8 | d[i];
        rig.clock->advance(std::chrono::milliseconds(ms));
        rig.send_from(true, rig.ours->update_timers(rig.buf));
        rig.send_from(false, rig.peer->update_timers(rig.buf));
        break;
      }
    }
  }
  (void)rig.ours->stats();
  return 0;
}
