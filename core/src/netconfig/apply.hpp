// Turning a network plan into OS network state for one tunnel adapter: the
// kill switch, the endpoint host route, the split-default routes of a full
// tunnel, the plan's routes, the adapter's DNS servers and the NRPT rule.
// Every change that can be undone is journalled right after it succeeded.
//
// Applying returns `Result<Restorer>` and, on failure, has already undone
// what it changed; the steps that only warn (a pushed route, the NRPT rule)
// log and go on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig/plan.hpp"
#include "platform/wfp.hpp"

namespace tarnlink::netconfig {

// Applies the plan (it reads endpoint, dns, routes and full_tunnel) to the
// adapter with this alias. On error nothing of the plan is left applied.
Result<Restorer> apply_windows_netconfig(const NetworkPlan& plan, std::string_view alias);

struct DefaultGateway {
  net::Ipv4Addr gateway;
  uint32_t if_index = 0;
};

// The physical IPv4 default route's next hop and interface index.
Result<DefaultGateway> find_default_gateway();
// Reads the default-route query's output.
Result<DefaultGateway> parse_default_gateway(std::string_view output);

// Adds the rule that sends every DNS name to these resolvers and journals
// its removal. A failure is only logged.
void install_nrpt_rule(Restorer& restorer, const std::vector<net::Ipv4Addr>& resolvers);

// Installs the kill switch in a dynamic filtering session and returns the
// session: IPv6 is always blocked but for loopback; with a full tunnel
// (unless TARNLINK_NO_KILL_SWITCH is "1") IPv4 is blocked but for this
// program, the endpoint, the tunnel's resolvers, loopback, the tunnel
// interface and DHCPv4. On error nothing is left in the engine.
Result<platform::wfp::Engine> install_kill_switch(net::SocketAddrV4 endpoint,
                                                  const std::vector<net::Ipv4Addr>& resolvers, bool full_tunnel,
                                                  std::string_view alias);

// The sublayer that holds the kill-switch filters.
platform::wfp::SubLayer kill_switch_sublayer();

// The PowerShell scripts that the apply step runs.
std::string default_route_query_script();
std::string split_default_query_script();
std::string nrpt_add_script(const std::vector<net::Ipv4Addr>& resolvers);

}  // namespace tarnlink::netconfig
