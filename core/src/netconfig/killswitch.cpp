/*
 * Builds the WFP kill switch: it opens a dynamic session, adds the sublayer and every filter
 * inside one transaction, and commits. Any error aborts the transaction and closes the session, so
 * no partial filter set survives. IPv4 filters are only added in lockdown (a full tunnel without
 * TARNLINK_NO_KILL_SWITCH=1), while the IPv6 pair is always added. Weights order the permits ahead
 * of the catch-all blocks within the sublayer.
 */
#include "log/log.hpp"
#include "netconfig/apply.hpp"
#include "platform/iphelper.hpp"
#include "platform/system.hpp"

namespace tarnlink::netconfig {

namespace wfp = platform::wfp;

namespace {

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::netconfig::windows");
  return l;
}

// IANA protocol numbers, compared against the IpProtocol field.
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcp = 6;

wfp::Condition remote_v4(net::Ipv4Addr addr, uint8_t prefix) {
  auto net = *net::Ipv4Net::make(addr, prefix);
  return {wfp::Field::IpRemoteAddress, wfp::V4AddrMask{addr.to_u32(), net.mask()}};
}
wfp::Condition remote_port(uint16_t port) { return {wfp::Field::IpRemotePort, port}; }
wfp::Condition protocol(uint8_t p) { return {wfp::Field::IpProtocol, p}; }

// Adds filters to an open transaction; the first failure is kept.
class FilterBuilder {
 public:
  // Every filter it adds goes into the one sublayer it was given; the engine is borrowed and must
  // outlive the builder.
  FilterBuilder(wfp::Engine& engine, wfp::Guid sublayer) : engine_(engine), sublayer_(sublayer) {}

  Result<void> add(std::string name, wfp::Layer layer, wfp::Action action, uint64_t weight,
                   std::vector<wfp::Condition> conditions, std::string_view context) {
    wfp::Filter f{std::move(name), layer, sublayer_, weight, action, std::move(conditions)};
    if (auto r = engine_.add_filter(f); !r) return fail(std::move(r).error().context(std::string(context)));
    return {};
  }

 private:
  wfp::Engine& engine_;
  wfp::Guid sublayer_;
};

Result<void> add_filters(wfp::Engine& engine, bool lockdown, net::SocketAddrV4 endpoint,
                         const std::vector<net::Ipv4Addr>& resolvers, uint64_t luid,
                         const std::filesystem::path& exe) {
  using wfp::Action;
  using wfp::Layer;
  FilterBuilder b(engine, kill_switch_sublayer().key);
  const auto v4 = Layer::AleAuthConnectV4;
  if (lockdown) {
    // Weight 100 permits every IPv4 connection this executable makes, ahead of all other filters.
    auto app_id =
        TL_TRY_CTX(wfp::app_id_from_file_name(exe), "building app-id condition for the helper executable");
    TL_TRY(b.add("Tarnlink permit tunnel process", v4, Action::Permit, 100,
                 {{wfp::Field::AleAppId, std::move(app_id)}}, "permitting the tunnel process"));
    TL_TRY(b.add("Tarnlink permit tunnel endpoint", v4, Action::Permit, 95,
                 {remote_v4(endpoint.ip, 32), remote_port(endpoint.port), protocol(kUdp)},
                 "permitting the tunnel endpoint flow"));
    // Two filters per resolver, UDP and TCP to port 53, so three resolvers give six.
    for (const auto& dns : resolvers)
      for (uint8_t proto : {kUdp, kTcp})
        TL_TRY(b.add("Tarnlink permit tunnel DNS", v4, Action::Permit, 90,
                     {remote_v4(dns, 32), remote_port(53), protocol(proto)}, "permitting tunnel DNS server"));
    if (!resolvers.empty())
      for (uint8_t proto : {kUdp, kTcp})
        TL_TRY(b.add("Tarnlink block other DNS", v4, Action::Block, 65, {remote_port(53), protocol(proto)},
                     "blocking non-tunnel DNS"));
    TL_TRY(b.add("Tarnlink permit loopback", v4, Action::Permit, 80, {remote_v4(net::Ipv4Addr(127, 0, 0, 0), 8)},
                 "permitting loopback"));
    TL_TRY(b.add("Tarnlink permit tunnel interface", v4, Action::Permit, 75,
                 {{wfp::Field::IpLocalInterface, luid}}, "permitting the tunnel interface"));
    TL_TRY(b.add("Tarnlink permit DHCPv4", v4, Action::Permit, 70, {remote_port(67), protocol(kUdp)},
                 "permitting DHCPv4"));
    // With no conditions it matches any IPv4 connect that no higher filter permitted.
    TL_TRY(b.add("Tarnlink block IPv4", v4, Action::Block, 1, {}, "adding IPv4 block"));
  }
  // Runs whether or not lockdown is on: only ::1/128 is permitted, and all other IPv6 connects hit
  // the weight-1 block.
  const auto v6 = Layer::AleAuthConnectV6;
  TL_TRY(b.add("Tarnlink permit IPv6 loopback", v6, Action::Permit, 80,
               {{wfp::Field::IpRemoteAddress, wfp::V6AddrMask{net::Ipv6Addr::loopback().octets(), 128}}},
               "permitting IPv6 loopback"));
  TL_TRY(b.add("Tarnlink block IPv6", v6, Action::Block, 1, {}, "adding IPv6 block"));
  return {};
}

}  // namespace

// A fixed key, so add_sublayer and every filter from FilterBuilder refer to the same sublayer.
wfp::SubLayer kill_switch_sublayer() {
  // {6f2c06c2-1e25-4d42-9d24-add88f163a61}
  return wfp::SubLayer{
      {0x6f, 0x2c, 0x06, 0xc2, 0x1e, 0x25, 0x4d, 0x42, 0x9d, 0x24, 0xad, 0xd8, 0x8f, 0x16, 0x3a, 0x61},
      "Tarnlink dynamic kill switch",
      "Blocks direct egress while the Tarnlink tunnel is active",
      0,
      0xFFFF};
}

Result<wfp::Engine> install_kill_switch(net::SocketAddrV4 endpoint, const std::vector<net::Ipv4Addr>& resolvers,
                                        bool full_tunnel, std::string_view alias) {
  bool ipv4_on = true;
  // Only the exact value "1" disables the IPv4 part; IPv6 stays blocked either way.
  if (platform::get_env("TARNLINK_NO_KILL_SWITCH") == "1") {
    lg().warn("netconfig: IPv4 kill switch DISABLED for diagnostics; IPv6 remains blocked");
    ipv4_on = false;
  }
  const bool lockdown = ipv4_on && full_tunnel;
  uint64_t luid = 0;
  // The LUID is only resolved in lockdown and otherwise stays 0, which the final log line shows as
  // 0x0.
  if (lockdown)
    luid = TL_TRY_CTX(platform::interface_alias_to_luid(alias), "resolving the tunnel interface LUID");
  auto exe = TL_TRY_CTX(platform::executable_path(), "resolving own executable path");

  // Filters of a dynamic session vanish when the session closes, which is how dropping the
  // Restorer's engine removes them.
  auto engine = TL_TRY_CTX(wfp::Engine::open_dynamic(), "opening a dynamic Windows Filtering Platform session");
  auto in_transaction = [&]() -> Result<void> {
    TL_TRY_CTX(engine.begin_transaction(), "starting WFP transaction");
    TL_TRY_CTX(engine.add_sublayer(kill_switch_sublayer()), "creating Tarnlink WFP sublayer");
    TL_TRY(add_filters(engine, lockdown, endpoint, resolvers, luid, exe));
    TL_TRY_CTX(engine.commit_transaction(), "committing WFP kill switch");
    return {};
  };
  // A failure in any step aborts and closes before returning, so the caller never gets a
  // half-built session.
  if (auto r = in_transaction(); !r) {
    engine.abort_transaction();
    engine.close();
    return fail(std::move(r).error());
  }
  lg().info("netconfig: IPv6 blocked; IPv4 lockdown {}, tun LUID {:#x}", lockdown, luid);
  return engine;
}

}  // namespace tarnlink::netconfig
