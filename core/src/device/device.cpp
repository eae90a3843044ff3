/*
 * Builds the TUN adapter and resolves endpoints for the tunnels. open_tun_device checks the Wintun
 * runtime, takes the plan's first IPv4 address and asks tun_prefix_len for its prefix before it
 * creates the device. resolve_endpoint_v4 narrows resolve_endpoint_all down to the first IPv4
 * result.
 */
#include "device/device.hpp"

#include <bit>

#include "log/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/resolver.hpp"

namespace tarnlink::device {

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::tunnel::device");
  return l;
}

// Decimal digits only, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
  // A leading '+' is refused here before the decimal parse, and port 0 is accepted.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto v = text::parse_u64_decimal(s);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

}  // namespace

uint8_t tun_prefix_len(const net::Ipv4Net& entry, std::optional<net::Ipv4Addr> peer) {
  if (!peer) return entry.prefix_len;
  uint32_t x = (entry.addr.to_u32() ^ peer->to_u32()) | 2u;
  auto n = static_cast<uint8_t>(std::countl_zero(x));
  // x <= 255 means the top 24 bits agree, so n lies between 24 and 30.
  if (x <= 255) return n;
  lg().warn("tun: peer {} is not adjacent to {} (would be /{}) — keeping /{}", *peer, entry.addr, n, entry.prefix_len);
  return entry.prefix_len;
}

Result<TunDevicePtr> open_tun_device(const TunPlan& plan) {
  uint16_t mtu = plan.mtu.value_or(kDefaultTunMtu);
  auto runtime = TL_TRY_CTX(platform::tun_runtime_path(), "resolving the tunnel helper path");
  if (!platform::tun_runtime_present(runtime))
    return failf("Wintun runtime is missing at {} — rebuild tarnlink-cli or copy the matching wintun.dll beside it",
                 platform::path_to_utf8(runtime));

  platform::TunSettings settings;
  settings.name = std::string(kTunAdapterName);
  settings.runtime = runtime;
  settings.mtu = mtu;
  settings.ring_capacity = 0x800000;
  settings.metric = 1;

  // Only the first IPv4 entry in plan order is used, and IPv6 addresses are skipped here.
  const net::IpNet* entry = nullptr;
  for (const auto& a : plan.addresses) {
    if (a.is_v4()) {
      entry = &a;
      break;
    }
  }
  if (entry == nullptr) return fail("the tunnel has no IPv4 interface address");
  settings.address = entry->v4().addr;
  settings.prefix_len = tun_prefix_len(entry->v4(), plan.peer);

  auto device = platform::TunDevice::create(settings);
  if (!device) {
    const Error& cause = device.error();
    std::string text =
        platform::is_permission_denied(cause)
            ? fmt::format(
                  "permission denied creating TUN device — run with sudo (macOS/Linux) or as Administrator (Windows): {:#}",
                  cause)
            : fmt::format("creating TUN device: {:#}", cause);
    // Rewrapping with the cause's OS code keeps that code for callers even though the message is
    // rebuilt.
    if (cause.code()) return fail(Error::os(cause.code(), std::move(text)));
    return fail(std::move(text));
  }
  TunDevicePtr shared(std::move(*device));
  auto name = shared->interface_name();
  lg().info("tun device up: {}", name ? *name : std::string("?"));
  return shared;
}

Result<std::vector<net::SocketAddr>> resolve_endpoint_all(std::string_view endpoint) {
  if (auto literal = net::SocketAddr::parse(endpoint)) return std::vector<net::SocketAddr>{*literal};
  // Splitting at the last colon keeps any earlier colons in the host. For example, "server:1194"
  // gives host "server" and port 1194.
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address: no port");
  auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) return fail("invalid socket address: bad port");
  std::string_view host = endpoint.substr(0, colon);
  if (host.empty()) return fail("invalid socket address: no host");
  return platform::resolve_host(host, *port);
}

Result<net::SocketAddrV4> resolve_endpoint_v4(std::string_view endpoint) {
  auto all = TL_TRY_CTX(resolve_endpoint_all(endpoint), "resolving endpoint {}", endpoint);
  // The resolver's order decides which IPv4 address is used, and a result list with only IPv6
  // addresses fails.
  for (const auto& a : all)
    if (a.is_v4()) return a.v4();
  return failf("no IPv4 address for endpoint {}", endpoint);
}

}  // namespace tarnlink::device
