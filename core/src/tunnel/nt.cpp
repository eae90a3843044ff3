/*
 * Runs a WireGuard tunnel through the WireGuardNT driver's library, which is loaded at run time.
 * NtDriver resolves the library's entry points. nt_configure creates an adapter, hands it the
 * binary record built by build_nt_configuration, then sets address, MTU and metric through netsh.
 * NtTunnel owns the adapter handle and shares the driver, so the library stays loaded while a
 * tunnel holds it. nt_up and nt_down switch the adapter state; nt_stats fetches the configuration
 * back and read_nt_stats extracts the first peer's counters.
 */
#include "tunnel/nt.hpp"

#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "log/log.hpp"
#include "netconfig/command.hpp"
#include "platform/dynlib.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "device/device.hpp"
#include "tunnel/nt_layout.hpp"

#if defined(_WIN32)
// On Windows the library's exports use the stdcall convention; elsewhere the macro is empty, so
// the same pointer types fit the shared object built under the same name.
#define TL_WINAPI __stdcall
#else
#define TL_WINAPI
#endif

namespace tarnlink::tunnel {

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::tunnel::nt");
  return l;
}

// Texts cross the library boundary as UTF-16 (LPCWSTR).
using CreateAdapterFn = void*(TL_WINAPI*)(const char16_t* name, const char16_t* tunnel_type, const void* guid);
using CloseAdapterFn = void(TL_WINAPI*)(void* adapter);
using SetAdapterLoggingFn = int32_t(TL_WINAPI*)(void* adapter, int32_t log_state);
using SetConfigurationFn = int32_t(TL_WINAPI*)(void* adapter, const void* config, uint32_t bytes);
using GetConfigurationFn = int32_t(TL_WINAPI*)(void* adapter, void* config, uint32_t* bytes);
using SetAdapterStateFn = int32_t(TL_WINAPI*)(void* adapter, int32_t state);

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// More than any configuration of one adapter can need.
constexpr uint32_t kMaxConfigurationBytes = 16u << 20;

// Decodes UTF-8 by hand and re-encodes it as UTF-16. A bad lead byte or a broken continuation
// consumes only one byte, so decoding resynchronises at the next byte. That position is emitted as
// U+FFFD.
std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    uint32_t cp = 0xFFFD;
    // Lead byte to sequence length: below 0x80 one, 0xC2-0xDF two, 0xE0-0xEF three, 0xF0-0xF4
    // four; 0x80-0xC1 (continuations and overlong two-byte leads) give 0.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (b(i + k) & 0xC0) == 0x80;
    if (ok) {
      cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3Fu);
      // Overlong three- and four-byte forms, UTF-16 surrogate values and code points past U+10FFFF
      // decode but are replaced by U+FFFD.
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        cp = 0xFFFD;
      i += len;
    } else {
      ++i;
    }
    // Above the BMP a surrogate pair is written. For U+1F600: 0xF600 after subtracting, high
    // 0xD800+0x3D = 0xD83D, low 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Converts Unix-epoch nanoseconds to 100 ns ticks since 1601. Times before 1970 give 0, which
// makes read_nt_stats report no handshake.
uint64_t filetime_of(Duration wall) {
  auto ns = wall.count();
  if (ns < 0) return 0;
  return static_cast<uint64_t>(ns) / 100 + kFiletimeUnixEpoch;
}

}  // namespace

class NtDriver {
 public:
  // Any missing export fails the whole load through TL_TRY, and the partly filled driver is
  // released together with its library.
  static Result<std::shared_ptr<NtDriver>> load(const std::filesystem::path& path) {
    auto d = std::make_shared<NtDriver>();
    d->lib = TL_TRY(platform::DynamicLibrary::load(path));
    d->create = TL_TRY(d->lib->function<CreateAdapterFn>("WireGuardCreateAdapter"));
    d->close = TL_TRY(d->lib->function<CloseAdapterFn>("WireGuardCloseAdapter"));
    d->set_logging = TL_TRY(d->lib->function<SetAdapterLoggingFn>("WireGuardSetAdapterLogging"));
    d->set_configuration = TL_TRY(d->lib->function<SetConfigurationFn>("WireGuardSetConfiguration"));
    d->get_configuration = TL_TRY(d->lib->function<GetConfigurationFn>("WireGuardGetConfiguration"));
    d->set_state = TL_TRY(d->lib->function<SetAdapterStateFn>("WireGuardSetAdapterState"));
    return d;
  }

  // Holding the library here keeps the resolved function pointers below valid for as long as any
  // tunnel shares this driver.
  std::shared_ptr<platform::DynamicLibrary> lib;
  CreateAdapterFn create = nullptr;
  CloseAdapterFn close = nullptr;
  SetAdapterLoggingFn set_logging = nullptr;
  SetConfigurationFn set_configuration = nullptr;
  GetConfigurationFn get_configuration = nullptr;
  SetAdapterStateFn set_state = nullptr;
};

NtTunnel::NtTunnel(net::SocketAddrV4 endpoint, std::shared_ptr<NtDriver> driver, void* adapter)
    : endpoint_(endpoint), driver_(std::move(driver)), adapter_(adapter) {}

// The source's adapter is nulled and its driver moved out, so only one object ever closes the
// handle.
NtTunnel::NtTunnel(NtTunnel&& o) noexcept
    : endpoint_(o.endpoint_), driver_(std::move(o.driver_)), adapter_(o.adapter_) {
  o.adapter_ = nullptr;
}

NtTunnel::~NtTunnel() { close(); }

// Safe to repeat: the handle is nulled after closing. Dropping driver_ may unload the library if
// this was its last holder.
void NtTunnel::close() {
  if (adapter_ != nullptr && driver_) driver_->close(adapter_);
  adapter_ = nullptr;
  driver_.reset();
}

std::filesystem::path wireguard_dll_path() {
  auto exe = platform::executable_path();
  if (!exe) return platform::path_from_utf8(kWireGuardDllName);
  return exe->replace_filename(platform::path_from_utf8(kWireGuardDllName));
}

std::string prefix_to_mask(uint8_t prefix_len) {
  uint32_t mask = prefix_len == 0 ? 0 : ~uint32_t(0) << (32 - std::min<uint8_t>(prefix_len, 32));
  return net::Ipv4Addr::from_u32(mask).to_string();
}

crypto::SecretBuffer build_nt_configuration(const wgconf::WgConfig& config, net::SocketAddrV4 endpoint) {
  const auto& allowed = config.allowed_ips;
  size_t count = allowed.empty() ? 1 : allowed.size();
  crypto::SecretBuffer buf(ntabi::kInterfaceSize + ntabi::kPeerSize + count * ntabi::kAllowedIpSize);
  ByteWriter w(buf.span());

  // The interface: its private key, replacing every peer.
  w.u32le(ntabi::kInterfaceHasPrivateKey | ntabi::kInterfaceReplacePeers);
  w.u16le(0);  // listen port
  w.bytes(config.private_key.bytes());
  w.zeros(ntabi::kKeyLength);  // public key
  // The private key ends at offset 38 and the zero public key at 70. These two bytes pad to
  // PeersCount at 72, and the final four zeros end the 80-byte record.
  w.zeros(2);
  w.u32le(1);  // peers
  w.zeros(4);

  // The one peer.
  uint32_t flags = ntabi::kPeerHasPublicKey | ntabi::kPeerHasPersistentKeepalive | ntabi::kPeerHasEndpoint |
                   ntabi::kPeerReplaceAllowedIps;
  // The preshared-key slot is written either way, zero-filled when absent, so every later offset
  // stays fixed.
  if (config.preshared_key) flags |= ntabi::kPeerHasPresharedKey;
  uint16_t keepalive = config.persistent_keepalive.value_or(0);
  w.u32le(flags);
  w.u32le(0);  // reserved
  w.bytes(config.public_key);
  if (config.preshared_key) {
    w.bytes(config.preshared_key->bytes());
  } else {
    w.zeros(ntabi::kKeyLength);
  }
  // The keepalive flag is always set, so a missing or zero value becomes kNtDefaultKeepalive (25
  // seconds) instead of turning keepalives off.
  w.u16le(keepalive != 0 ? keepalive : kNtDefaultKeepalive);
  // Keepalive sits at offset 72. Two padding bytes bring the endpoint SOCKADDR_INET to 76.
  w.zeros(2);
  w.u16le(ntabi::kAfInet);
  // Family (2), port in network order (2) and address (4) make 8 bytes. The remaining 20 zeros of
  // the 28-byte union lead to TxBytes at 104.
  w.u16be(endpoint.port);
  w.bytes(endpoint.ip.octets());
  w.zeros(ntabi::kSockaddrInetSize - 8);
  w.zeros(3 * 8);  // tx bytes, rx bytes, last handshake: the driver's to fill
  // AllowedIPsCount at 128; four padding bytes close the 136-byte peer record.
  w.u32le(static_cast<uint32_t>(count));
  w.zeros(4);

  // Its allowed IPs.
  auto put = [&](const net::IpNet& n) {
    // An IPv4 address fills the first 4 of the 16-byte address slot. The family then lands at 16
    // and the prefix length at 18, and 5 zeros end the 24-byte record.
    if (n.is_v4()) {
      w.bytes(n.v4().addr.octets());
      w.zeros(12);
      w.u16le(ntabi::kAfInet);
    } else {
      w.bytes(n.v6().addr.octets());
      w.u16le(ntabi::kAfInet6);
    }
    w.u8(n.prefix_len());
    w.zeros(5);
  };
  if (allowed.empty()) {
    put(net::IpNet(net::Ipv4Net{net::Ipv4Addr(), 0}));
  } else {
    for (const auto& n : allowed) put(n);
  }
  return buf;
}

std::optional<TunnelStats> read_nt_stats(std::span<const uint8_t> bytes, Duration now) {
  ByteReader r(bytes);
  ByteReader iface;
  uint32_t peers = 0;
  // Too few bytes for the interface record, or for its PeersCount at offset 72, yields nullopt.
  if (!r.sub(ntabi::kInterfaceSize, iface) || !iface.skip(ntabi::kInterfacePeersCountAt) || !iface.u32le(peers))
    return std::nullopt;
  TunnelStats stats;
  // With no peer the stats are all zero and have no handshake.
  if (peers == 0) return stats;
  ByteReader peer;
  uint64_t last = 0;
  // Only the first peer is read: TxBytes, RxBytes and LastHandshake are consecutive u64s from
  // offset 104.
  if (!r.sub(ntabi::kPeerSize, peer) || !peer.skip(ntabi::kPeerTxBytesAt) || !peer.u64le(stats.tx_bytes) ||
      !peer.u64le(stats.rx_bytes) || !peer.u64le(last))
    return std::nullopt;
  uint64_t now_ft = filetime_of(now);
  // 0 is "never", and a time after now is no handshake either. So is one
  // too far back for the age to be told in nanoseconds (some 292 years): the
  // difference is checked before it is scaled, so it cannot wrap.
  constexpr uint64_t kMaxAgeTicks = uint64_t(std::chrono::nanoseconds::max().count()) / 100;
  // For a handshake 5 s ago, now_ft - last = 50,000,000 ticks, times 100 gives 5,000,000,000 ns.
  if (last != 0 && last <= now_ft && now_ft - last <= kMaxAgeTicks)
    stats.last_handshake = std::chrono::nanoseconds(static_cast<int64_t>((now_ft - last) * 100));
  return stats;
}

Result<NtTunnel> nt_configure(const wgconf::WgConfig& config, std::string_view adapter_name) {
  // 1. The endpoint, before anything is created.
  auto resolved = TL_TRY_CTX(device::resolve_endpoint_all(config.endpoint), "resolving {}", config.endpoint);
  std::optional<net::SocketAddrV4> endpoint;
  for (const auto& a : resolved) {
    if (a.is_v4()) {
      endpoint = a.v4();
      break;
    }
  }
  if (!endpoint) return failf("{} has no IPv4 address", config.endpoint);

  // 2. The driver library.
  auto path = wireguard_dll_path();
  auto driver = TL_TRY_CTX(NtDriver::load(path), "loading {}", platform::path_to_utf8(path));

  // 3. The adapter; from here on the tunnel object closes it on failure.
  std::u16string name16 = to_utf16(adapter_name);
  std::u16string pool16 = to_utf16(kNtPoolName);
  void* adapter = driver->create(name16.c_str(), pool16.c_str(), nullptr);
  if (adapter == nullptr)
    return fail(platform::last_call_error().context("creating WireGuardNT adapter (run as Administrator)"));
  // From here on every early return destroys the tunnel, and the destructor closes the adapter.
  NtTunnel tunnel(*endpoint, driver, adapter);
  (void)driver->set_logging(adapter, ntabi::kLogOnWithPrefix);

  // 4.-5. Interface and peer.
  if (config.allowed_ips.empty())
    lg().warn("nt: config carries no usable IPv4 AllowedIPs — defaulting the peer to 0.0.0.0/0");
  {
    // The scope ends the buffer holding the private key as soon as the driver call returns.
    crypto::SecretBuffer bytes = build_nt_configuration(config, *endpoint);
    // The int32 result is read as a boolean; on failure the error detail comes from
    // last_call_error.
    if (!driver->set_configuration(adapter, bytes.data(), static_cast<uint32_t>(bytes.size())))
      return fail(platform::last_call_error().context("applying WireGuard configuration to the kernel driver"));
  }

  // 6. Address and mask.
  const net::Ipv4Net* entry = nullptr;
  // Only the first IPv4 interface address is assigned; any others are ignored.
  for (const auto& a : config.addresses) {
    if (a.is_v4()) {
      entry = &a.v4();
      break;
    }
  }
  if (entry == nullptr) return fail("config has no IPv4 interface address");
  std::string name(adapter_name);
  uint16_t mtu = config.mtu.value_or(device::kDefaultTunMtu);

  // 7. Address, MTU and metric through netsh.
  TL_TRY_CTX(netconfig::run_command({"netsh", "interface", "ipv4", "set", "address", "name=" + name, "static",
                                     entry->addr.to_string(), prefix_to_mask(entry->prefix_len)}),
             "assigning the tunnel address");
  // store=active applies the MTU to the running configuration only, so it does not persist across
  // a restart.
  TL_TRY_CTX(netconfig::run_command({"netsh", "interface", "ipv4", "set", "subinterface", name,
                                     fmt::format("mtu={}", mtu), "store=active"}),
             "setting the tunnel MTU");
  // A metric of 1 ranks the tunnel's routes ahead of interfaces with higher metrics.
  TL_TRY_CTX(netconfig::run_command({"netsh", "interface", "ipv4", "set", "interface", name, "metric=1"}),
             "setting the tunnel metric");

  lg().info("nt: WireGuardNT adapter configured (down) on {} -> {}", name, *endpoint);
  return tunnel;
}

Result<void> nt_up(NtTunnel& tunnel) {
  // A failed state change leaves the adapter open; the caller still has to call nt_down.
  if (tunnel.adapter_ == nullptr) return fail("bringing the WireGuardNT adapter up: the adapter is closed");
  if (!tunnel.driver_->set_state(tunnel.adapter_, ntabi::kAdapterStateUp))
    return fail(platform::last_call_error().context("bringing the WireGuardNT adapter up"));
  lg().info("nt: WireGuardNT kernel tunnel up");
  return {};
}

void nt_down(NtTunnel&& tunnel) {
  // Moving into a local makes the adapter close when this function returns, whatever path it
  // takes. The caller's object is left with no handle.
  NtTunnel t(std::move(tunnel));
  if (t.adapter_ == nullptr) return;
  if (!t.driver_->set_state(t.adapter_, ntabi::kAdapterStateDown))
    lg().warn("nt: adapter down failed: {}", platform::last_call_error());
  t.close();
}

TunnelStats nt_stats(const NtTunnel& tunnel) {
  if (tunnel.adapter_ == nullptr) return {};
  // Room for four peers with eight allowed IPs each: 80 + 4*(136 + 192) = 1392 bytes.
  crypto::SecretBuffer buf(ntabi::kInterfaceSize + 4 * (ntabi::kPeerSize + 8 * ntabi::kAllowedIpSize));
  // The driver answers with the size it needs when the buffer is too small.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // size goes in as the buffer's capacity and comes back as the byte count the driver wrote or
    // needs.
    uint32_t size = static_cast<uint32_t>(buf.size());
    if (tunnel.driver_->get_configuration(tunnel.adapter_, buf.data(), &size)) {
      // The reported size is clamped so parsing never reads past the buffer.
      auto stats = read_nt_stats(std::span<const uint8_t>(buf.data(), std::min<size_t>(size, buf.size())),
                                 SystemClock{}.wall());
      if (stats) {
        tunnel.stats_failing_.store(false);
        return *stats;
      }
      // The driver answered, but its bytes did not parse; this falls through to the
      // unreadable-statistics warning.
      break;
    }
    // A failure that asks for no more room, or for more than 16 MiB, is treated as a real error
    // rather than a request to grow.
    if (size <= buf.size() || size > kMaxConfigurationBytes) {
      // The atomic flag lets this const function log once per run of failures; a later success
      // resets it so the next failure logs again.
      if (!tunnel.stats_failing_.exchange(true))
        lg().warn("nt: reading the adapter statistics failed: {}", platform::last_call_error());
      return {};
    }
    buf.resize(size);
  }
  // Reached after four growing attempts or an unparsable answer.
  if (!tunnel.stats_failing_.exchange(true)) lg().warn("nt: the driver gave unreadable adapter statistics");
  return {};
}

}  // namespace tarnlink::tunnel
