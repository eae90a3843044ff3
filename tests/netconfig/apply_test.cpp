/*
 * Drives apply_windows_netconfig against a StandIn that records each command line, keeps a
 * simulated route and NRPT state, and can be given rules to fail a chosen call or return set
 * outputs. Each test checks three things: the exact commands in order, the undo steps written to
 * the journal, and that rollback replays those steps in reverse. The rollback must also bring the
 * state back to kBefore, delete the journal file and leave no WFP session open. The fixture resets
 * the WFP inspection counters around each test and seeds the state with kBefore.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "netconfig/apply.hpp"
#include "netconfig/netconfig.hpp"
#include "netconfig_support.hpp"
#include "platform/fs.hpp"
#include "platform/wfp.hpp"

namespace tarnlink::netconfig {
namespace {

using testing::StandIn;
using testing::Words;
namespace wfp = platform::wfp;

const std::string kDefaultRouteQuery =
    "$i = @{}; Get-NetIPInterface -AddressFamily IPv4 | ForEach-Object { $i[[int]$_.ifIndex] = $_ }; $r = "
    "@(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/0 | Where-Object { $_.NextHop -ne '0.0.0.0' }); "
    "$c = @($r | Where-Object { $i[[int]$_.ifIndex].ConnectionState -eq 'Connected' }); if ($c.Count -eq 0) { $c = "
    "$r }; $c | Sort-Object { $_.RouteMetric + $i[[int]$_.ifIndex].InterfaceMetric } | Select-Object -First 1 | "
    "ForEach-Object { $_.NextHop + ' ' + $_.ifIndex }";
// Lists the interface aliases that already hold either half of the split-default routes.
// ForeignSplitRouteHoldersAreWarnedAbout sets its output through the split_query rule.
const std::string kSplitQuery =
    "Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/1,128.0.0.0/1 -ErrorAction SilentlyContinue | "
    "ForEach-Object { $_.InterfaceAlias } | Sort-Object -Unique";
// Removes only the rules commented 'Tarnlink', so the "Corp" rule in kBefore survives. The same
// line runs before the rule is added and again as its undo step.
const std::string kNrptRemove =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Tarnlink' } | Remove-DnsClientNrptRule -Force "
    "-ErrorAction SilentlyContinue";

// The whole script is passed as a single argument after -Command.
Words ps(const std::string& script) { return {"powershell", "-NoProfile", "-Command", script}; }

NetworkPlan make_plan(bool full, std::vector<std::string> dns, std::vector<std::string> routes = {}) {
  NetworkPlan p;
  p.addresses = {*net::IpNet::parse("10.64.0.9/32")};
  for (const auto& d : dns) p.dns.push_back(*net::IpAddr::parse(d));
  for (const auto& r : routes) p.routes.push_back(*net::IpNet::parse(r));
  p.endpoint = *net::SocketAddr::parse("203.0.113.7:51820");
  p.full_tunnel = full;
  return p;
}

// Returns the words of each journalled step in apply order, or an empty list when no journal file
// exists. std::get throws if a step is not an UndoCmd, because every step this apply writes is
// expected to be a command.
std::vector<Words> journal_words(const StandIn& s) {
  auto text = platform::read_file(s.journal());
  if (!text) return {};
  auto steps = parse_journal(*text);
  EXPECT_TRUE(steps) << steps.error().chain();
  std::vector<Words> out;
  for (const auto& a : *steps) out.push_back(std::get<UndoCmd>(a).words);
  return out;
}

// An unrelated route and NRPT rule that must survive every rollback.
const nlohmann::json kBefore = {
    {"routes", {"192.0.2.0/24 Ethernet"}},
    {"nrpt", {{{"namespace", ".corp"}, {"servers", "192.0.2.53"}, {"comment", "Corp"}}}}};

class ApplyTest : public ::testing::Test {
 protected:
  // kBefore contains an unrelated route and NRPT rule, so a rollback that removed too much would
  // show up as a state mismatch.
  void SetUp() override {
    wfp::inspect::reset();
    standin.set_state(kBefore);
  }
  void TearDown() override { wfp::inspect::reset(); }
  StandIn standin;
};

struct CommandCase {
  const char* name;
  bool full;
  std::vector<std::string> dns;
  std::vector<std::string> routes;
  std::string alias;
  bool no_kill_switch;
  // calls holds the expected command lines of the apply; journal holds the undo steps it should
  // record, in apply order.
  std::vector<Words> calls;
  std::vector<Words> journal;
};

TEST_F(ApplyTest, CommandLinesInOrderThenRollbackRestoresState) {
  const Words host_add = {"route", "add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1", "if", "12"};
  const Words host_del = {"route", "delete", "203.0.113.7"};
  auto split_add = [](const char* p, const char* alias) {
    return Words{"netsh", "interface", "ipv4", "add", "route", p, alias, "metric=1", "store=active"};
  };
  auto split_del = [](const char* p, const char* alias) {
    return Words{"netsh", "interface", "ipv4", "delete", "route", p, alias, "store=active"};
  };
  const std::vector<CommandCase> cases = {
      {"worked example",
       true,
       {"10.64.0.1", "10.64.0.2"},
       {},
       "Tarnlink",
       true,
       {ps(kDefaultRouteQuery),
        host_del,
        host_add,
        ps(kSplitQuery),
        split_add("0.0.0.0/1", "Tarnlink"),
        split_add("128.0.0.0/1", "Tarnlink"),
        {"netsh", "interface", "ipv4", "set", "dns", "name=Tarnlink", "static", "10.64.0.1", "none", "validate=no"},
        {"netsh", "interface", "ipv4", "add", "dns", "name=Tarnlink", "10.64.0.2", "index=2", "validate=no"},
        ps(kNrptRemove),
        ps("Add-DnsClientNrptRule -Namespace '.' -NameServers 10.64.0.1,10.64.0.2 -Comment 'Tarnlink'")},
       {host_del, split_del("0.0.0.0/1", "Tarnlink"), split_del("128.0.0.0/1", "Tarnlink"), ps(kNrptRemove)}},
      {"full tunnel with lockdown, one resolver, routes",
       true,
       {"10.64.0.1", "fd00::1"},
       {"10.10.0.0/16", "fd00:1::/64"},
       "lo",
       false,
       {ps(kDefaultRouteQuery),
        host_del,
        host_add,
        ps(kSplitQuery),
        split_add("0.0.0.0/1", "lo"),
        split_add("128.0.0.0/1", "lo"),
        split_add("10.10.0.0/16", "lo"),
        {"netsh", "interface", "ipv4", "set", "dns", "name=lo", "static", "10.64.0.1", "none", "validate=no"},
        ps(kNrptRemove),
        ps("Add-DnsClientNrptRule -Namespace '.' -NameServers 10.64.0.1 -Comment 'Tarnlink'")},
       {host_del, split_del("0.0.0.0/1", "lo"), split_del("128.0.0.0/1", "lo"), split_del("10.10.0.0/16", "lo"),
        ps(kNrptRemove)}},
      {"full tunnel without resolvers",
       true,
       {},
       {},
       "lo",
       false,
       {ps(kDefaultRouteQuery), host_del, host_add, ps(kSplitQuery), split_add("0.0.0.0/1", "lo"),
        split_add("128.0.0.0/1", "lo")},
       {host_del, split_del("0.0.0.0/1", "lo"), split_del("128.0.0.0/1", "lo")}},
      {"full tunnel with only IPv6 resolvers",
       true,
       {"fd00::1", "fd00::2"},
       {},
       "lo",
       false,
       {ps(kDefaultRouteQuery), host_del, host_add, ps(kSplitQuery), split_add("0.0.0.0/1", "lo"),
        split_add("128.0.0.0/1", "lo")},
       {host_del, split_del("0.0.0.0/1", "lo"), split_del("128.0.0.0/1", "lo")}},
      {"split tunnel, two resolvers, routes",
       false,
       {"10.64.0.1", "10.64.0.2"},
       {"10.10.0.0/16", "172.16.5.0/24"},
       "wg0",
       false,
       {ps(kDefaultRouteQuery),
        host_del,
        host_add,
        split_add("10.10.0.0/16", "wg0"),
        split_add("172.16.5.0/24", "wg0"),
        {"netsh", "interface", "ipv4", "set", "dns", "name=wg0", "static", "10.64.0.1", "none", "validate=no"},
        {"netsh", "interface", "ipv4", "add", "dns", "name=wg0", "10.64.0.2", "index=2", "validate=no"}},
       {host_del, split_del("10.10.0.0/16", "wg0"), split_del("172.16.5.0/24", "wg0")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin.set_state(kBefore);
    standin.clear_calls();
    // Only the worked example sets TARNLINK_NO_KILL_SWITCH, yet its command list has the same
    // shape as the others.
    standin.env().set("TARNLINK_NO_KILL_SWITCH", c.no_kill_switch ? std::optional<std::string>("1") : std::nullopt);
    {
      auto r = apply_windows_netconfig(make_plan(c.full, c.dns, c.routes), c.alias);
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(standin.calls(), c.calls);
      EXPECT_EQ(journal_words(standin), c.journal);
      EXPECT_NE(standin.net_state(), kBefore);

      standin.clear_calls();
      rollback(*r);
      std::vector<Words> undo(c.journal.rbegin(), c.journal.rend());
      EXPECT_EQ(standin.calls(), undo);
      EXPECT_EQ(standin.net_state(), kBefore);
      EXPECT_FALSE(platform::file_exists(standin.journal()));
      EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
      // Rollback empties actions, which is why the check below finds no extra calls once the
      // restorer is destroyed.
      EXPECT_TRUE(r->actions.empty());
    }
    // Destroying a rolled-back restorer runs nothing more.
    EXPECT_EQ(standin.calls().size(), c.journal.size());
  }
}

struct FailCase {
  int fail_at;
  bool ok;
  std::string message;            // outermost message of the error
  std::vector<Words> undo;        // commands run after the failing one
  size_t journal_steps;           // for a successful apply
};

// Failures at calls 2 (stale host route delete), 4 (split query), 7 (pushed route), 9 (second
// DNS), 10 and 11 (NRPT) are tolerated, and the apply succeeds. A failed call 7 or 11 leaves its
// own undo step out of the journal, so it holds 4 steps instead of 5. A fatal failure undoes only
// what was journalled: failing at call 3 leaves nothing to undo, while failing at call 8 deletes
// all four routes in reverse order.
TEST_F(ApplyTest, FailureAtEachStepRollsBackWhatWasDone) {
  const NetworkPlan plan = make_plan(true, {"10.64.0.1", "10.64.0.2"}, {"10.10.0.0/16"});
  const Words host_del = {"route", "delete", "203.0.113.7"};
  auto del = [](const char* p) {
    return Words{"netsh", "interface", "ipv4", "delete", "route", p, "lo", "store=active"};
  };
  // Calls of a full apply: 1 default-route query, 2 route delete, 3 route
  // add, 4 split query, 5/6 split routes, 7 plan route, 8 set dns, 9 add dns,
  // 10 NRPT remove, 11 NRPT add.
  const std::vector<FailCase> cases = {
      {1, false, "powershell -NoProfile -Command " + kDefaultRouteQuery + " failed: injected failure", {}, 0},
      {2, true, "", {}, 5},
      {3, false, "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 if 12 failed: injected failure", {}, 0},
      {4, true, "", {}, 5},
      {5,
       false,
       "netsh interface ipv4 add route 0.0.0.0/1 lo metric=1 store=active failed: injected failure",
       {host_del},
       0},
      {6,
       false,
       "netsh interface ipv4 add route 128.0.0.0/1 lo metric=1 store=active failed: injected failure",
       {del("0.0.0.0/1"), host_del},
       0},
      {7, true, "", {}, 4},
      {8, false, "setting DNS on tun adapter", {del("10.10.0.0/16"), del("128.0.0.0/1"), del("0.0.0.0/1"), host_del}, 0},
      {9, true, "", {}, 5},
      {10, true, "", {}, 5},
      {11, true, "", {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    standin.set_state(kBefore);
    standin.clear_calls();
    standin.set_rules({{"fail_at", c.fail_at}});
    testing::LogCapture log;
    auto r = apply_windows_netconfig(plan, "lo");
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.message);
      auto calls = standin.calls();
      // The first fail_at calls include the failing one, so the slice after it holds only the
      // rollback's commands.
      ASSERT_GE(calls.size(), static_cast<size_t>(c.fail_at));
      std::vector<Words> after(calls.begin() + c.fail_at, calls.end());
      EXPECT_EQ(after, c.undo);
      EXPECT_EQ(standin.net_state(), kBefore);
      EXPECT_FALSE(platform::file_exists(standin.journal()));
      EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
      continue;
    }
    EXPECT_EQ(r->actions.size(), c.journal_steps);
    EXPECT_EQ(journal_words(standin).size(), c.journal_steps);
    if (c.fail_at == 7) {
      EXPECT_EQ(log.count("warning", "netconfig: cannot add pushed route 10.10.0.0/16: netsh"), 1u);
    }
    if (c.fail_at == 11) {
      EXPECT_EQ(log.count("warning", "netconfig: cannot install the NRPT rule (powershell"), 1u);
    }
    // The rules are cleared so that the rollback's own commands are not failed.
    standin.set_rules(nlohmann::json::object());
    rollback(*r);
    auto st = standin.net_state();
    EXPECT_EQ(st, kBefore);
    EXPECT_FALSE(platform::file_exists(standin.journal()));
  }
}

TEST_F(ApplyTest, UnusableDefaultRouteClosesTheSessionAndWritesNoJournal) {
  for (const char* out : {"192.168.1.1\n", "0.0.0.0 7\n", "192.168.1.1 eth0\n", ""}) {
    SCOPED_TRACE(out);
    standin.clear_calls();
    standin.set_rules({{"default_route", out}});
    auto r = apply_windows_netconfig(make_plan(true, {"10.64.0.1"}), "lo");
    ASSERT_FALSE(r);
    EXPECT_EQ(standin.calls(), std::vector<Words>{ps(kDefaultRouteQuery)});
    EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
    EXPECT_FALSE(platform::file_exists(standin.journal()));
  }
}

TEST(DefaultGateway, ParsesTheQueryOutput) {
  struct Case {
    std::string out;
    std::string chain;  // empty: parses to 192.168.1.1 / index
    uint32_t index = 0;
  } cases[] = {
      {"192.168.1.1 12\n", "", 12},
      {"192.168.1.1   12\r\n", "", 12},
      {" 192.168.1.1\t+7 ", "", 7},
      {"192.168.1.1\xC2\xA0" "9", "", 9},
      {"192.168.1.1 4294967295", "", 4294967295u},
      {"192.168.1.1", "no usable IPv4 default route found (are you online?)"},
      {"  \r\n", "no usable IPv4 default route found (are you online?)"},
      {"0.0.0.0 12", "no usable IPv4 default gateway found (are you online?)"},
      {"192.168.1.1 twelve",
       "unexpected default-route interface index in \"192.168.1.1 twelve\": invalid digit found in string"},
      {"192.168.1.1 4294967296",
       "unexpected default-route interface index in \"192.168.1.1 4294967296\": number too large to fit in target "
       "type"},
      {"192.168.1.1 1 2\n", "unexpected default-route interface index in \"192.168.1.1 1 2\": invalid digit found in string"},
      // The gateway goes into a command line: only an address is accepted.
      {"-p 12", "unexpected default gateway in \"-p 12\""},
      {"fe80::1 12", "unexpected default gateway in \"fe80::1 12\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = parse_default_gateway(c.out);
    if (c.chain.empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(r->gateway, net::Ipv4Addr(192, 168, 1, 1));
      EXPECT_EQ(r->if_index, c.index);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), c.chain);
    }
  }
}

TEST_F(ApplyTest, ForeignSplitRouteHoldersAreWarnedAbout) {
  // "tarnlink" differs from the alias "lo" and so counts as foreign along with "OtherVPN", which
  // gives two warnings. The blank and whitespace-only lines give none.
  standin.set_rules({{"split_query", "OtherVPN\r\ntarnlink\r\n\r\n  \n"}});
  testing::LogCapture log;
  auto r = apply_windows_netconfig(make_plan(true, {}), "lo");
  ASSERT_TRUE(r);
  EXPECT_EQ(log.count("warning", "already holds the split-default routes"), 2u);
  EXPECT_EQ(log.count("warning",
                      "netconfig: OtherVPN already holds the split-default routes \u2014 if traffic does not flow, "
                      "disconnect that VPN"),
            1u);

  // "LO" draws no warning, so the alias comparison ignores case. The rollback runs first so that
  // the second apply starts from kBefore.
  standin.set_rules({{"split_query", "LO\n"}});
  testing::LogCapture quiet;
  rollback(*r);
  auto again = apply_windows_netconfig(make_plan(true, {}), "lo");
  ASSERT_TRUE(again);
  EXPECT_EQ(quiet.count("warning", "already holds"), 0u);
}

TEST_F(ApplyTest, Ipv6OnlyResolversAreCountedAndIgnored) {
  testing::LogCapture log;
  auto r = apply_windows_netconfig(make_plan(true, {"fd00::1", "10.1.1.1", "fd00::2"}), "lo");
  ASSERT_TRUE(r);
  EXPECT_EQ(log.count("info", "netconfig: ignoring 2 IPv6 resolver(s) \u2014 the tunnel is v4-only"), 1u);
}

TEST_F(ApplyTest, RefusesIpv6EndpointAndUnusableAliasBeforeChangingAnything) {
  auto plan = make_plan(true, {"10.64.0.1"});
  plan.endpoint = *net::SocketAddr::parse("[2001:db8::1]:51820");
  auto r = apply_windows_netconfig(plan, "lo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "the Windows tunnel endpoint must resolve to IPv4");

  // Each alias is refused: empty, a leading dash, '=', a quote, blanks and ';'. All are checked
  // before any command runs, so the calls list stays empty.
  for (const char* alias : {"", "-x", "name=evil", "a\"b", "tun 0 ", "x;y"}) {
    auto bad = apply_windows_netconfig(make_plan(false, {"10.64.0.1"}), alias);
    ASSERT_FALSE(bad) << alias;
    EXPECT_TRUE(bad.error().message().starts_with("unusable tunnel interface alias")) << alias;
  }
  EXPECT_TRUE(standin.calls().empty());
  EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
}

TEST_F(ApplyTest, DestroyingTheRestorerRollsBack) {
  {
    auto r = apply_windows_netconfig(make_plan(true, {"10.64.0.1"}), "lo");
    ASSERT_TRUE(r);
    EXPECT_EQ(wfp::inspect::open_sessions(), 1u);
    // The moved-from restorer is left with no actions and no WFP engine, so only the moved-to one
    // rolls back at the end of the scope.
    Restorer moved = std::move(*r);
    EXPECT_TRUE(r->actions.empty());
    EXPECT_FALSE(r->wfp_engine);
  }
  EXPECT_EQ(standin.net_state(), kBefore);
  EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
  EXPECT_FALSE(platform::file_exists(standin.journal()));
}

}  // namespace
}  // namespace tarnlink::netconfig
