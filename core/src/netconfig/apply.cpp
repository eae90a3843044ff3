/*
 * Turns a network plan into Windows routing, DNS and filter state by running route, netsh and
 * PowerShell commands through run_command, and journals each undo command in the Restorer right
 * after its change succeeds. apply_windows_netconfig fixes the order: it validates the input,
 * installs the kill switch, looks up the gateway, adds the endpoint host route, then the
 * split-default routes of a full tunnel and the pushed routes, flushes the path table, and sets
 * DNS and the NRPT rule. find_default_gateway runs a PowerShell query and parse_default_gateway
 * reads its one "next-hop index" line. Errors leave through TL_TRY, and the partly filled
 * Restorer's destructor rolls back what was journalled.
 */
#include "netconfig/apply.hpp"

#include <limits>

#include "base/debug.hpp"
#include "log/log.hpp"
#include "base/text.hpp"
#include "netconfig/command.hpp"

namespace tarnlink::netconfig {

namespace {

// The logger is looked up on the first call only and kept in a function-local static; it shares
// the "::windows" target with the kill switch and lg_windows.
spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::netconfig::windows");
  return l;
}

const std::string kPowershell = "powershell";
const std::string kNoProfile = "-NoProfile";
const std::string kCommand = "-Command";

// The script stays one argument word, so PowerShell receives it whole; -NoProfile keeps the user's
// profile script from running first.
std::vector<std::string> powershell(std::string script) { return {kPowershell, kNoProfile, kCommand, std::move(script)}; }

std::string join_addresses(const std::vector<net::Ipv4Addr>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out.push_back(',');
    out.append(a.to_string());
  }
  return out;
}

// Each non-blank line of the query output is one interface alias; every alias other than ours
// (ASCII case ignored) gets a warning.
void warn_foreign_split_routes(std::string_view output, std::string_view alias) {
  size_t start = 0;
  // Using <= lets an empty last segment after a trailing line feed be read; it trims to empty and
  // is skipped, and the npos break ends the loop.
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line = text::trim_unicode(line);
    if (!line.empty() && !text::iequals_ascii(line, alias))
      lg().warn(
          "netconfig: {} already holds the split-default routes \u2014 if traffic does not flow, disconnect that "
          "VPN",
          line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string default_route_query_script() {
  return "$i = @{}; Get-NetIPInterface -AddressFamily IPv4 | ForEach-Object { $i[[int]$_.ifIndex] = $_ }; $r = "
         "@(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/0 | Where-Object { $_.NextHop -ne '0.0.0.0' "
         "}); $c = @($r | Where-Object { $i[[int]$_.ifIndex].ConnectionState -eq 'Connected' }); if ($c.Count -eq 0) "
         "{ $c = $r }; $c | Sort-Object { $_.RouteMetric + $i[[int]$_.ifIndex].InterfaceMetric } | Select-Object "
         "-First 1 | ForEach-Object { $_.NextHop + ' ' + $_.ifIndex }";
}

std::string split_default_query_script() {
  return "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/1,128.0.0.0/1 -ErrorAction SilentlyContinue | "
         "ForEach-Object { $_.InterfaceAlias } | Sort-Object -Unique";
}

// Namespace '.' matches every name; the 'Tarnlink' comment is what nrpt_remove_script selects on
// when removing the rule.
std::string nrpt_add_script(const std::vector<net::Ipv4Addr>& resolvers) {
  return fmt::format("Add-DnsClientNrptRule -Namespace '.' -NameServers {} -Comment 'Tarnlink'",
                     join_addresses(resolvers));
}

Result<DefaultGateway> parse_default_gateway(std::string_view output) {
  std::string_view trimmed = text::trim_unicode(output);
  size_t split = std::string_view::npos, split_len = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (size_t n = text::unicode_space_prefix(trimmed.substr(i))) {
      split = i;
      split_len = n;
      break;
    }
  }
  // Output without any blank lacks the index and is treated like no route at all.
  if (trimmed.empty() || split == std::string_view::npos)
    return fail("no usable IPv4 default route found (are you online?)");
  std::string_view gw_text = trimmed.substr(0, split);
  if (gw_text == "0.0.0.0") return fail("no usable IPv4 default gateway found (are you online?)");
  // The gateway goes into a command line, so only a real address is taken.
  auto gw = net::Ipv4Addr::parse(gw_text);
  if (!gw) return failf("unexpected default gateway in {}", dbg(std::string(trimmed)));
  std::string_view idx_text = text::trim_unicode(trimmed.substr(split + split_len));
  auto idx = text::parse_u64_decimal(idx_text);
  // The message is picked by scanning the text: "4294967296" is all digits, so it is too large;
  // "12a" or a lone "+" count as an invalid digit.
  if (!idx || *idx > std::numeric_limits<uint32_t>::max()) {
    bool digits = !idx_text.empty();
    for (size_t i = 0; i < idx_text.size(); ++i)
      digits = digits && ((idx_text[i] >= '0' && idx_text[i] <= '9') || (i == 0 && idx_text[i] == '+'));
    Error e = Error::msg(digits && idx_text != "+" ? "number too large to fit in target type"
                                                  : "invalid digit found in string");
    return fail(std::move(e).context(
        fmt::format("unexpected default-route interface index in {}", dbg(std::string(trimmed)))));
  }
  return DefaultGateway{*gw, static_cast<uint32_t>(*idx)};
}

Result<DefaultGateway> find_default_gateway() {
  std::string out = TL_TRY(run_command(powershell(default_route_query_script())));
  auto gw = TL_TRY(parse_default_gateway(out));
  lg().info("netconfig: physical default route via {} on interface {}", gw.gateway, gw.if_index);
  return gw;
}

// An empty resolver list installs nothing. Earlier rules with our comment are removed first,
// ignoring failure, so no duplicate stacks up; the removal is journalled only once the add has
// worked.
void install_nrpt_rule(Restorer& restorer, const std::vector<net::Ipv4Addr>& resolvers) {
  if (resolvers.empty()) return;
  (void)run_command(powershell(nrpt_remove_script()));
  if (auto r = run_command(powershell(nrpt_add_script(resolvers))); !r) {
    lg().warn(
        "netconfig: cannot install the NRPT rule ({:#}) \u2014 Windows may keep racing queries to the physical "
        "adapters' resolvers, which the kill switch drops",
        r.error());
    return;
  }
  record_cmd(restorer, powershell(nrpt_remove_script()));
  lg().info("netconfig: NRPT rule claims all DNS for {}", join_addresses(resolvers));
}

Result<Restorer> apply_windows_netconfig(const NetworkPlan& plan, std::string_view alias_view) {
  Restorer restorer;
  // The Restorer exists before any step, so every later early return destroys it and rolls back.
  if (!plan.endpoint.is_v4()) return fail("the Windows tunnel endpoint must resolve to IPv4");
  // The alias reaches netsh as a word of its command lines.
  if (!is_valid_interface_alias(alias_view))
    return failf("unusable tunnel interface alias {}", dbg(std::string(alias_view)));
  const std::string alias(alias_view);
  const auto resolvers = ipv4_dns(plan);
  const auto endpoint = plan.endpoint.v4();

  // The kill switch goes in before any route changes; its engine lives in the Restorer, so a later
  // failure closes the session.
  restorer.wfp_engine = TL_TRY(install_kill_switch(endpoint, resolvers, plan.full_tunnel, alias));

  // From here on, returning an error destroys `restorer`, which undoes what
  // it journalled and closes the kill-switch session.
  const auto gw = TL_TRY(find_default_gateway());

  const std::string ep = endpoint.ip.to_string();
  (void)run_command({"route", "delete", ep});
  TL_TRY(run_command(
      {"route", "add", ep, "mask", "255.255.255.255", gw.gateway.to_string(), "if", std::to_string(gw.if_index)}));
  record_cmd(restorer, {"route", "delete", ep});

  if (plan.full_tunnel) {
    // A failed query is ignored; foreign holders only cause warnings.
    if (auto holders = run_command(powershell(split_default_query_script()))) warn_foreign_split_routes(*holders, alias);
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      TL_TRY(run_command({"netsh", "interface", "ipv4", "add", "route", half, alias, "metric=1", "store=active"}));
      record_cmd(restorer, {"netsh", "interface", "ipv4", "delete", "route", half, alias, "store=active"});
    }
  }

  // Non-IPv4 routes are skipped; a failed route only warns, and only routes that were added get a
  // journalled delete.
  for (const auto& route : plan.routes) {
    if (!route.is_v4()) continue;
    const std::string r = route.v4().to_string();
    if (auto added = run_command({"netsh", "interface", "ipv4", "add", "route", r, alias, "metric=1", "store=active"});
        !added) {
      lg().warn("netconfig: cannot add pushed route {}: {:#}", r, added.error());
      continue;
    }
    record_cmd(restorer, {"netsh", "interface", "ipv4", "delete", "route", r, alias, "store=active"});
  }

  // A failed flush aborts the apply, and the destroyed Restorer undoes the routes.
  TL_TRY(flush_ip_path_table());

  // The gap between plan.dns and the IPv4 list is reported as IPv6 resolvers that are dropped.
  if (plan.dns.size() > resolvers.size())
    lg().info("netconfig: ignoring {} IPv6 resolver(s) \u2014 the tunnel is v4-only", plan.dns.size() - resolvers.size());
  if (!resolvers.empty()) {
    // The first resolver replaces the adapter's servers and must succeed; the others go in at
    // index 2, 3, … with failures ignored, e.g. three resolvers give resolvers[1] at index=2 and
    // resolvers[2] at index=3.
    TL_TRY_CTX(run_command({"netsh", "interface", "ipv4", "set", "dns", "name=" + alias, "static",
                            resolvers[0].to_string(), "none", "validate=no"}),
               "setting DNS on tun adapter");
    for (size_t k = 2; k <= resolvers.size(); ++k)
      (void)run_command({"netsh", "interface", "ipv4", "add", "dns", "name=" + alias, resolvers[k - 1].to_string(),
                         "index=" + std::to_string(k), "validate=no"});
    // The NRPT rule is only installed for a full tunnel.
    if (plan.full_tunnel) install_nrpt_rule(restorer, resolvers);
  }
  return restorer;
}

}  // namespace tarnlink::netconfig
