/*
 * Tests install_kill_switch against the WFP inspection layer. It checks which filters are added,
 * and in which order, for each tunnel variant and each value of TARNLINK_NO_KILL_SWITCH. It also
 * checks that a failure, or closing the engine, leaves no filter, sublayer or session behind.
 * Expected filters are built as Row lists by lockdown_rows and ipv6_rows, then compared with
 * installed(), which reads them back in installation order. Every test starts and ends with
 * wfp::inspect::reset, so injected failures and filters never carry over between tests.
 */
#include <gtest/gtest.h>

#include "netconfig/apply.hpp"
#include "netconfig_support.hpp"
#include "platform/iphelper.hpp"
#include "platform/system.hpp"
#include "platform/wfp.hpp"

namespace tarnlink::netconfig {
namespace {

namespace wfp = platform::wfp;
using wfp::Action;
using wfp::Condition;
using wfp::Field;
using wfp::Layer;

const net::SocketAddrV4 kEndpoint{net::Ipv4Addr(203, 0, 113, 7), 51820};
const std::vector<net::Ipv4Addr> kTwoResolvers = {net::Ipv4Addr(10, 64, 0, 1), net::Ipv4Addr(10, 64, 0, 2)};

// A filter as read back, in a form that prints readably on mismatch.
struct Row {
  std::string name;
  Layer layer;
  Action action;
  uint64_t weight;
  std::vector<Condition> conditions;
  // The defaulted comparison lets whole lists be compared with EXPECT_EQ, order included.
  bool operator==(const Row&) const = default;
};

// Google Test calls this on a mismatch. It prints the name, IP version, action, weight and the
// number of conditions, but not the conditions themselves.
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name << " v" << (r.layer == Layer::AleAuthConnectV4 ? 4 : 6)
      << (r.action == Action::Permit ? " permit " : " block ") << r.weight << " (" << r.conditions.size()
      << " conditions)";
}

std::vector<Row> installed() {
  std::vector<Row> out;
  for (const auto& f : wfp::inspect::filters()) {
    // Every installed filter must sit in the kill switch sublayer.
    EXPECT_EQ(f.sublayer, kill_switch_sublayer().key);
    out.push_back({f.name, f.layer, f.action, f.weight, f.conditions});
  }
  return out;
}

Condition addr(uint32_t a, uint32_t mask) { return {Field::IpRemoteAddress, wfp::V4AddrMask{a, mask}}; }
Condition port(uint16_t p) { return {Field::IpRemotePort, p}; }
Condition proto(uint8_t p) { return {Field::IpProtocol, p}; }

// These IPv6 rows appear in every variant, split tunnel and disabled kill switch included.
std::vector<Row> ipv6_rows() {
  return {{"Tarnlink permit IPv6 loopback", Layer::AleAuthConnectV6, Action::Permit, 80,
           {{Field::IpRemoteAddress, wfp::V6AddrMask{net::Ipv6Addr::loopback().octets(), 128}}}},
          {"Tarnlink block IPv6", Layer::AleAuthConnectV6, Action::Block, 1, {}}};
}

// Expected rows in install order, which is not weight order: the DNS block (65) comes before
// loopback (80). With two resolvers there are 2 + 2×2 DNS permits + 2 DNS blocks + 4 + 2 IPv6 rows
// = 14; with none there are no DNS rows, giving 8.
std::vector<Row> lockdown_rows(const std::vector<net::Ipv4Addr>& resolvers, uint64_t luid) {
  auto exe = platform::executable_path();
  auto app = wfp::app_id_from_file_name(*exe);
  const auto v4 = Layer::AleAuthConnectV4;
  std::vector<Row> rows = {
      {"Tarnlink permit tunnel process", v4, Action::Permit, 100, {{Field::AleAppId, *app}}},
      {"Tarnlink permit tunnel endpoint", v4, Action::Permit, 95, {addr(0xCB007107, 0xFFFFFFFF), port(51820), proto(17)}},
  };
  for (auto r : resolvers)
    for (uint8_t p : {17, 6})
      rows.push_back({"Tarnlink permit tunnel DNS", v4, Action::Permit, 90, {addr(r.to_u32(), 0xFFFFFFFF), port(53), proto(p)}});
  // The other-DNS block is added only when some resolver is permitted.
  if (!resolvers.empty())
    for (uint8_t p : {17, 6}) rows.push_back({"Tarnlink block other DNS", v4, Action::Block, 65, {port(53), proto(p)}});
  rows.push_back({"Tarnlink permit loopback", v4, Action::Permit, 80, {addr(0x7F000000, 0xFF000000)}});
  rows.push_back({"Tarnlink permit tunnel interface", v4, Action::Permit, 75, {{Field::IpLocalInterface, luid}}});
  rows.push_back({"Tarnlink permit DHCPv4", v4, Action::Permit, 70, {port(67), proto(17)}});
  rows.push_back({"Tarnlink block IPv4", v4, Action::Block, 1, {}});
  for (auto& r : ipv6_rows()) rows.push_back(r);
  return rows;
}

class KillSwitchTest : public ::testing::Test {
 protected:
  // Unsetting the variable makes the full lockdown the starting default for each test.
  void SetUp() override {
    wfp::inspect::reset();
    env.set("TARNLINK_NO_KILL_SWITCH", std::nullopt);
  }
  void TearDown() override { wfp::inspect::reset(); }
  testing::EnvGuard env;
};

TEST_F(KillSwitchTest, FiltersInOrderForEachVariant) {
  const uint64_t lo = *platform::interface_alias_to_luid("lo");
  struct Case {
    const char* name;
    std::vector<net::Ipv4Addr> resolvers;
    bool full;
    std::optional<std::string> no_kill_switch;
    std::vector<Row> rows;
    bool lockdown;
  } cases[] = {
      {"full tunnel, two resolvers", kTwoResolvers, true, std::nullopt, lockdown_rows(kTwoResolvers, lo), true},
      {"full tunnel, no resolvers", {}, true, std::nullopt, lockdown_rows({}, lo), true},
      {"split tunnel", kTwoResolvers, false, std::nullopt, ipv6_rows(), false},
      {"kill switch off", kTwoResolvers, true, "1", ipv6_rows(), false},
      {"other value: true", kTwoResolvers, true, "true", lockdown_rows(kTwoResolvers, lo), true},
      {"other value: 0", kTwoResolvers, true, "0", lockdown_rows(kTwoResolvers, lo), true},
      {"other value: 01", kTwoResolvers, true, "01", lockdown_rows(kTwoResolvers, lo), true},
      {"other value: blank 1", kTwoResolvers, true, " 1", lockdown_rows(kTwoResolvers, lo), true},
      {"other value: empty", kTwoResolvers, true, "", lockdown_rows(kTwoResolvers, lo), true},
  };
  ASSERT_EQ(cases[0].rows.size(), 14u);
  ASSERT_EQ(cases[1].rows.size(), 8u);
  // Only the exact value "1" turns the IPv4 lockdown off; "true", "0", "01", " 1" and the empty
  // value keep it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("TARNLINK_NO_KILL_SWITCH", c.no_kill_switch);
    testing::LogCapture log;
    {
      // The inner scope destroys the engine, closing its session before the checks that follow.
      auto engine = install_kill_switch(kEndpoint, c.resolvers, c.full, "lo");
      ASSERT_TRUE(engine) << engine.error().chain();
      EXPECT_EQ(wfp::inspect::sublayers(), std::vector<wfp::SubLayer>{kill_switch_sublayer()});
      EXPECT_EQ(installed(), c.rows);
    }
    // Closing the session removes everything.
    EXPECT_TRUE(wfp::inspect::filters().empty());
    EXPECT_TRUE(wfp::inspect::sublayers().empty());
    EXPECT_EQ(log.count("warning", "netconfig: IPv4 kill switch DISABLED for diagnostics; IPv6 remains blocked"),
              c.no_kill_switch == "1" ? 1u : 0u);
    // The LUID is printed in hex with a 0x prefix, and as 0x0 when there is no lockdown.
    auto info = c.lockdown ? fmt::format("netconfig: IPv6 blocked; IPv4 lockdown true, tun LUID {:#x}", lo)
                           : std::string("netconfig: IPv6 blocked; IPv4 lockdown false, tun LUID 0x0");
    EXPECT_EQ(log.count("info", info), 1u);
  }
}

TEST_F(KillSwitchTest, SublayerRecord) {
  auto s = kill_switch_sublayer();
  EXPECT_EQ(s.name, "Tarnlink dynamic kill switch");
  EXPECT_EQ(s.description, "Blocks direct egress while the Tarnlink tunnel is active");
  EXPECT_EQ(s.weight, 0xFFFF);
  EXPECT_EQ(s.flags, 0u);
  const wfp::Guid key = {0x6f, 0x2c, 0x06, 0xc2, 0x1e, 0x25, 0x4d, 0x42,
                         0x9d, 0x24, 0xad, 0xd8, 0x8f, 0x16, 0x3a, 0x61};
  EXPECT_EQ(s.key, key);
}

TEST_F(KillSwitchTest, UnknownAliasFailsOnlyWhenTheLockdownNeedsIt) {
  // The full tunnel needs the LUID for its interface filter, so an unknown alias fails and no
  // session stays open. The split tunnel never resolves the alias and installs only the two IPv6
  // filters.
  auto r = install_kill_switch(kEndpoint, kTwoResolvers, true, "tlnk-none0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "resolving the tunnel interface LUID");
  EXPECT_EQ(wfp::inspect::open_sessions(), 0u);

  auto split = install_kill_switch(kEndpoint, kTwoResolvers, false, "tlnk-none0");
  ASSERT_TRUE(split);
  EXPECT_EQ(wfp::inspect::filters().size(), 2u);
}

TEST_F(KillSwitchTest, AnyFailureLeavesNothingBehind) {
  using Op = wfp::inspect::Op;
  struct Case {
    Op op;
    int nth;
    const char* context;
  } cases[] = {
      {Op::Open, 1, "opening a dynamic Windows Filtering Platform session"},
      {Op::Begin, 1, "starting WFP transaction"},
      {Op::AddSubLayer, 1, "creating Tarnlink WFP sublayer"},
      {Op::AppId, 1, "building app-id condition for the helper executable"},
      {Op::AddFilter, 1, "permitting the tunnel process"},
      {Op::AddFilter, 2, "permitting the tunnel endpoint flow"},
      {Op::AddFilter, 5, "permitting tunnel DNS server"},
      {Op::AddFilter, 7, "blocking non-tunnel DNS"},
      {Op::AddFilter, 9, "permitting loopback"},
      {Op::AddFilter, 10, "permitting the tunnel interface"},
      {Op::AddFilter, 11, "permitting DHCPv4"},
      {Op::AddFilter, 12, "adding IPv4 block"},
      {Op::AddFilter, 13, "permitting IPv6 loopback"},
      {Op::AddFilter, 14, "adding IPv6 block"},
      {Op::Commit, 1, "committing WFP kill switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    wfp::inspect::reset();
    // fail_nth makes the nth call of that operation fail. AddFilter numbers follow lockdown_rows:
    // for example, 5 is the third DNS permit and 7 the first DNS block.
    wfp::inspect::fail_nth(c.op, c.nth);
    auto r = install_kill_switch(kEndpoint, kTwoResolvers, true, "lo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.context);
    EXPECT_EQ(r.error().messages().size(), 2u);  // over the system's error
    EXPECT_EQ(wfp::inspect::open_sessions(), 0u);
    EXPECT_TRUE(wfp::inspect::filters().empty());
    EXPECT_TRUE(wfp::inspect::sublayers().empty());
  }
}

}  // namespace
}  // namespace tarnlink::netconfig
