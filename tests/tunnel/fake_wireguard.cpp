// A stand-in for the WireGuardNT driver library, built as a shared object
// named like the real one and placed beside the test binary, so that the
// kernel backend runs through its real loading code.
//
// It decodes every configuration it is handed with its own reading of the
// driver's binary layout (literal offsets, independent of the program's
// structs), records every call as one line of an event log, keeps the
// adapter state, fails any call on request and reports counters and
// handshake times of the test's choosing. The test reaches the extra
// `fake_wg_*` functions by opening the same file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Adapter {
  int id;
  bool up = false;
};

struct FakeState {
  std::mutex mu;
  std::string events;
  std::map<std::string, int> failures;  // function -> error code
  std::vector<uint8_t> last_config;
  int next_id = 1;
  int open_adapters = 0;
  // What WireGuardGetConfiguration reports.
  bool stats_set = false;
  int stats_peers = 1;
  uint64_t tx = 0, rx = 0, last_handshake = 0;
};

FakeState& state() {
  static FakeState s;
  return s;
}

std::string utf16_to_ascii(const char16_t* s) {
  std::string out;
  if (s == nullptr) return "(null)";
  for (; *s != 0; ++s) out.push_back(*s < 128 ? static_cast<char>(*s) : '?');
  return out;
}

template <typename T>
T rd(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::string ipv4(const uint8_t* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
  return b;
}

// The documented layout: WIREGUARD_INTERFACE (80 bytes), then per peer a
// WIREGUARD_PEER (136 bytes) followed by its WIREGUARD_ALLOWED_IP entries
// (24 bytes each). Address families are Windows' (AF_INET 2, AF_INET6 23).
std::string decode(const uint8_t* b, uint32_t size) {
  std::string out;
  if (size < 80) return "short interface";
  uint32_t flags = rd<uint32_t>(b + 0);
  out += "iface flags=" + std::to_string(flags);
  out += " port=" + std::to_string(rd<uint16_t>(b + 4));
  out += " priv=" + (all_zero(b + 6, 32) ? std::string("-") : hex(b + 6, 32));
  out += " pub=" + (all_zero(b + 38, 32) ? std::string("-") : hex(b + 38, 32));
  uint32_t peers = rd<uint32_t>(b + 72);
  out += " peers=" + std::to_string(peers);
  size_t off = 80;
  for (uint32_t i = 0; i < peers; ++i) {
    if (off + 136 > size) return out + " | short peer";
    const uint8_t* p = b + off;
    out += " | peer flags=" + std::to_string(rd<uint32_t>(p + 0));
    out += " pub=" + hex(p + 8, 32);
    out += " psk=" + (all_zero(p + 40, 32) ? std::string("-") : hex(p + 40, 32));
    out += " keepalive=" + std::to_string(rd<uint16_t>(p + 72));
    uint16_t fam = rd<uint16_t>(p + 76);
    if (fam == 2) {
      uint16_t port_be = rd<uint16_t>(p + 78);
      unsigned port = static_cast<unsigned>((port_be & 0xff) << 8 | (port_be >> 8));
      out += " endpoint=" + ipv4(p + 80) + ":" + std::to_string(port);
    } else {
      out += " endpoint=family" + std::to_string(fam);
    }
    uint32_t count = rd<uint32_t>(p + 128);
    out += " allowed=";
    off += 136;
    for (uint32_t j = 0; j < count; ++j) {
      if (off + 24 > size) return out + " short allowed-ip";
      const uint8_t* a = b + off;
      uint16_t afam = rd<uint16_t>(a + 16);
      if (j) out += ",";
      out += (afam == 2 ? ipv4(a) : "family" + std::to_string(afam)) + "/" + std::to_string(a[18]);
      off += 24;
    }
  }
  if (off != size) out += " | trailing " + std::to_string(size - off);
  return out;
}

// Answers true (with errno set) when the test asked this call to fail.
bool should_fail(FakeState& s, const char* fn) {
  auto it = s.failures.find(fn);
  if (it == s.failures.end()) return false;
  s.events += std::string(fn) + " failed\n";
  errno = it->second;
  return true;
}

}  // namespace

FAKE_EXPORT void* WireGuardCreateAdapter(const char16_t* name, const char16_t* tunnel_type, const void* guid) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.events += "create name=" + utf16_to_ascii(name) + " pool=" + utf16_to_ascii(tunnel_type) +
              (guid ? " guid" : " noguid") + "\n";
  if (should_fail(s, "WireGuardCreateAdapter")) return nullptr;
  auto* a = new Adapter{s.next_id++};
  ++s.open_adapters;
  return a;
}

FAKE_EXPORT void WireGuardCloseAdapter(void* adapter) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto* a = static_cast<Adapter*>(adapter);
  s.events += "close\n";
  --s.open_adapters;
  delete a;
}

FAKE_EXPORT int32_t WireGuardSetAdapterLogging(void*, int32_t level) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.events += "logging " + std::to_string(level) + "\n";
  if (should_fail(s, "WireGuardSetAdapterLogging")) return 0;
  return 1;
}

FAKE_EXPORT int32_t WireGuardSetConfiguration(void*, const void* config, uint32_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const auto* b = static_cast<const uint8_t*>(config);
  s.events += "set " + decode(b, bytes) + "\n";
  if (should_fail(s, "WireGuardSetConfiguration")) return 0;
  s.last_config.assign(b, b + bytes);
  return 1;
}

FAKE_EXPORT int32_t WireGuardGetConfiguration(void*, void* config, uint32_t* bytes) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (should_fail(s, "WireGuardGetConfiguration")) return 0;
  // Interface plus the chosen number of peers without allowed IPs, each
  // carrying the chosen counters.
  uint32_t peers = s.stats_set ? static_cast<uint32_t>(s.stats_peers) : 1;
  std::vector<uint8_t> out(80 + 136 * peers, 0);
  uint32_t iface_flags = 2;
  std::memcpy(out.data(), &iface_flags, 4);
  std::memcpy(out.data() + 72, &peers, 4);
  for (uint32_t i = 0; i < peers; ++i) {
    uint8_t* p = out.data() + 80 + 136 * i;
    uint64_t tx = s.tx + i * 1000, rx = s.rx + i * 1000;
    std::memcpy(p + 104, &tx, 8);
    std::memcpy(p + 112, &rx, 8);
    std::memcpy(p + 120, &s.last_handshake, 8);
  }
  if (*bytes < out.size()) {
    *bytes = static_cast<uint32_t>(out.size());
    errno = ERANGE;
    return 0;
  }
  std::memcpy(config, out.data(), out.size());
  *bytes = static_cast<uint32_t>(out.size());
  return 1;
}

FAKE_EXPORT int32_t WireGuardSetAdapterState(void* adapter, int32_t up) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.events += std::string("state ") + (up ? "up" : "down") + "\n";
  if (should_fail(s, "WireGuardSetAdapterState")) return 0;
  static_cast<Adapter*>(adapter)->up = up != 0;
  return 1;
}

// ---- control functions for the tests ----

FAKE_EXPORT void fake_wg_reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.events.clear();
  s.failures.clear();
  s.last_config.clear();
  s.stats_set = false;
  s.stats_peers = 1;
  s.tx = s.rx = s.last_handshake = 0;
}

// Makes every later call of `function` fail with the given error code.
FAKE_EXPORT void fake_wg_fail(const char* function, int error_code) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.failures[function] = error_code;
}

// What WireGuardGetConfiguration reports: `peers` peers, the first with
// these counters (later ones with 1000 more per index).
FAKE_EXPORT void fake_wg_set_stats(int peers, uint64_t tx, uint64_t rx, uint64_t last_handshake) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.stats_set = true;
  s.stats_peers = peers;
  s.tx = tx;
  s.rx = rx;
  s.last_handshake = last_handshake;
}

// Copies the event log (one line per call) into `buf`; answers its length.
FAKE_EXPORT size_t fake_wg_events(char* buf, size_t cap) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (buf != nullptr && cap != 0) {
    size_t n = s.events.size() < cap ? s.events.size() : cap;
    std::memcpy(buf, s.events.data(), n);
  }
  return s.events.size();
}

// Copies the raw bytes of the last accepted configuration; answers its size.
FAKE_EXPORT size_t fake_wg_last_config(uint8_t* buf, size_t cap) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (buf != nullptr) std::memcpy(buf, s.last_config.data(), s.last_config.size() < cap ? s.last_config.size() : cap);
  return s.last_config.size();
}

FAKE_EXPORT int fake_wg_open_adapters() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.open_adapters;
}
