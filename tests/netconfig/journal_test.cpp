/*
 * Tests the undo journal of network changes: its exact JSON text, which texts its reader accepts
 * or rejects, which recorded steps a replay may run, and how restore_leftovers, record_cmd and
 * rollback use the journal file. Journal text round-trips through journal_to_json and
 * parse_journal. The RestoreTest fixture gives each test a private home through StandIn. Its
 * calls() list shows which commands really ran and in what order, and journal() names where the
 * file lives. LogCapture counts log lines, but only records emitted while the capture is alive.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "netconfig/netconfig.hpp"
#include "netconfig_support.hpp"
#include "platform/fs.hpp"

namespace tarnlink::netconfig {
namespace {

using testing::StandIn;
using testing::Words;

// The exact PowerShell command that replay accepts; the refused list shows that appending anything
// to it makes it refused.
const std::string kNrptRemove =
    "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq 'Tarnlink' } | Remove-DnsClientNrptRule -Force "
    "-ErrorAction SilentlyContinue";

TEST(Journal, WrittenInThePrettyLayout) {
  std::vector<UndoAction> steps = {UndoCmd{{"route", "delete", "203.0.113.7"}},
                                   UndoWriteFile{"C:\\hosts", "a\n\"b\"\x01 \xC3\xA9"}};
  EXPECT_EQ(journal_to_json(steps),
            "{\n"
            "  \"actions\": [\n"
            "    {\n"
            "      \"Cmd\": [\n"
            "        \"route\",\n"
            "        \"delete\",\n"
            "        \"203.0.113.7\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"WriteFile\": {\n"
            "        \"path\": \"C:\\\\hosts\",\n"
            "        \"contents\": \"a\\n\\\"b\\\"\\u0001 \xC3\xA9\"\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty journal still carries its actions key, with the empty array on the same line.
  EXPECT_EQ(journal_to_json({}), "{\n  \"actions\": []\n}");
  // Reading the written text back must give the same steps, with variants and order kept.
  auto back = parse_journal(journal_to_json(steps));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, steps);
}

TEST(Journal, ReaderAcceptsOnlyTheJournalShapes) {
  struct Ok {
    std::string text;
    std::vector<UndoAction> steps;
  } accepted[] = {
      {"{\"actions\":[{\"Cmd\":[\"a\",\"b\"]}]}  \r\n\t", {UndoCmd{{"a", "b"}}}},
      {"[[{\"Cmd\":[]}]]", {UndoCmd{}}},
      {"{\"version\":2,\"actions\":[],\"x\":{\"y\":null}}", {}},
      {"{\"actions\":[{\"WriteFile\":[\"p\",\"c\"]}]}", {UndoWriteFile{"p", "c"}}},
      {"{\"actions\":[{\"WriteFile\":{\"contents\":\"c\",\"mode\":1,\"path\":\"p\"}}]}", {UndoWriteFile{"p", "c"}}},
      // Skipped parts are skipped whatever they hold, repeated keys included.
      {"{\"note\":1,\"note\":2,\"actions\":[]}", {}},
      {"{\"x\":{\"y\":1,\"y\":2},\"actions\":[]}", {}},
      {"{\"actions\":[{\"WriteFile\":{\"mode\":1,\"path\":\"p\",\"mode\":2,\"contents\":\"c\"}}]}",
       {UndoWriteFile{"p", "c"}}},
  };
  // Accepted shapes: trailing whitespace, the whole journal as a one-element array, unknown keys
  // at any level ignored even when repeated, and WriteFile either as a [path, contents] array or
  // as a map in any key order.
  for (const auto& c : accepted) {
    auto r = parse_journal(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().chain();
    EXPECT_EQ(*r, c.steps) << c.text;
  }
  // Each refusal names a substring that the error chain must contain. An empty part only demands
  // failure, as for empty text, a byte-order mark, text after the object or a truncated document.
  struct Bad {
    std::string text;
    std::string error_part;
  } refused[] = {
      {"", ""},
      {"  \n", ""},
      {"\xEF\xBB\xBF{\"actions\":[]}", ""},
      {"{\"actions\":[]} {}", ""},
      {"{\"actions\":[{\"Cmd\":[\"a\"]", ""},
      {"{}", "missing field `actions`"},
      {"{\"actions\":[],\"actions\":[]}", "duplicate field `actions`"},
      {"[]", "expected struct Restorer with 1 element"},
      {"\"x\"", "expected struct Restorer"},
      {"{\"actions\":{}}", "expected a sequence"},
      {"{\"actions\":[{\"Cmd\":[\"a\"],\"WriteFile\":[\"p\",\"c\"]}]}", "map with a single key"},
      {"{\"actions\":[{\"cmd\":[\"a\"]}]}", "unknown variant `cmd`"},
      {"{\"actions\":[{\"Exec\":[\"a\"]}]}", "unknown variant `Exec`"},
      {"{\"actions\":[{\"Cmd\":[1]}]}", "invalid type: integer `1`, expected a string"},
      {"{\"actions\":[{\"WriteFile\":[\"p\"]}]}", "expected struct variant UndoAction::WriteFile with 2 elements"},
      {"{\"actions\":[{\"WriteFile\":true}]}", "expected struct variant UndoAction::WriteFile"},
      {"{\"actions\":[{\"WriteFile\":{\"path\":\"p\"}}]}", "missing field `contents`"},
      {"{\"actions\":[{\"Cmd\":[\"\xFF\"]}]}", ""},
      {"{\"actions\":[{\"WriteFile\":{\"path\":\"p\",\"path\":\"q\",\"contents\":\"c\"}}]}",
       "duplicate field `path`"},
      {"[[],[]]", "expected struct Restorer with 1 element"},
      {"{\"actions\":[{\"WriteFile\":[\"p\",\"c\",\"d\"]}]}",
       "expected struct variant UndoAction::WriteFile with 2 elements"},
      // Nesting far deeper than any journal fails cleanly, read or skipped.
      {"{\"actions\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "expected map with a single key"},
      {"{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"actions\":[]}",
       "recursion limit exceeded"},
  };
  // Under actions, the first bracket is already the wrong shape, so reading stops with a shape
  // error. The same depth inside a skipped key is walked instead and hits the recursion limit.
  for (const auto& c : refused) {
    auto r = parse_journal(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().chain().find(c.error_part), std::string::npos) << r.error().chain();
  }
}

// ipv4_dns keeps the plan's IPv4 resolvers in their order and drops the IPv6 ones, so a plan with
// only IPv6 resolvers gives an empty list.
TEST(Journal, Ipv4Resolvers) {
  NetworkPlan p;
  for (const char* a : {"10.0.0.1", "fd00::1", "10.0.0.2"}) p.dns.push_back(*net::IpAddr::parse(a));
  EXPECT_EQ(ipv4_dns(p), (std::vector<net::Ipv4Addr>{net::Ipv4Addr(10, 0, 0, 1), net::Ipv4Addr(10, 0, 0, 2)}));
  p.dns = {*net::IpAddr::parse("fd00::1")};
  EXPECT_TRUE(ipv4_dns(p).empty());
}

TEST(Journal, ReplayAcceptsOnlyRecordedShapes) {
  auto cmd = [](Words w) { return UndoAction(UndoCmd{std::move(w)}); };
  const UndoAction ok[] = {
      cmd({"route", "delete", "203.0.113.7"}),
      cmd({"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/1", "Tarnlink", "store=active"}),
      cmd({"netsh", "interface", "ipv4", "delete", "route", "10.10.0.0/16", "Ethernet 2", "store=active"}),
      cmd({"powershell", "-NoProfile", "-Command", kNrptRemove}),
      cmd({}),
  };
  // refusal_reason gives an empty optional for an accepted step. The reason is streamed, and so
  // dereferenced, only when the expectation fails, which is when a reason exists. An empty command
  // is accepted too.
  for (const auto& a : ok) EXPECT_FALSE(refusal_reason(a)) << *refusal_reason(a);
  // Refused: any WriteFile, other programs, extra words, an octet with a leading zero, route add,
  // a flag in place of an address, a prefix over 32, the name= form, the persistent store, and any
  // other or extended PowerShell command.
  const UndoAction refused[] = {
      UndoWriteFile{"C:\\Windows\\System32\\drivers\\etc\\hosts", "x"},
      cmd({"cmd.exe", "/c", "del", "C:\\"}),
      cmd({"route", "delete", "203.0.113.7", "mask"}),
      cmd({"route", "delete", "203.0.113.07"}),
      cmd({"route", "add", "0.0.0.0", "mask", "0.0.0.0", "192.0.2.1"}),
      cmd({"route", "delete", "-f"}),
      cmd({"netsh", "interface", "ipv4", "delete", "route", "10.0.0.0/33", "lo", "store=active"}),
      cmd({"netsh", "interface", "ipv4", "delete", "route", "10.0.0.0/8", "name=x", "store=active"}),
      cmd({"netsh", "interface", "ipv4", "delete", "route", "10.0.0.0/8", "lo", "store=persistent"}),
      cmd({"netsh", "advfirewall", "reset"}),
      cmd({"powershell", "-NoProfile", "-Command", "Remove-Item -Recurse C:\\"}),
      cmd({"powershell", "-NoProfile", "-Command", kNrptRemove + "; Stop-Computer"}),
  };
  for (const auto& a : refused) EXPECT_TRUE(refusal_reason(a));
}

class RestoreTest : public ::testing::Test {
 protected:
  // Creates the configuration folder first, since a fresh home has none, and writes the bytes
  // unchanged in binary mode.
  void write_journal(const std::string& text) {
    std::filesystem::create_directories(standin.config_dir());
    std::ofstream(standin.journal(), std::ios::binary) << text;
  }
  StandIn standin;
};

// With no journal file, restore_leftovers succeeds with false, logs nothing and runs nothing.
TEST_F(RestoreTest, NoJournalMeansNothingToDo) {
  testing::LogCapture log;
  auto r = restore_leftovers();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(standin.calls().empty());
}

// An empty action list still counts as a restore: the result is true, the file is removed and the
// cached paths are flushed once.
TEST_F(RestoreTest, EmptyJournalIsRolledBackAndDeleted) {
  write_journal("{\n  \"actions\": []\n}");
  testing::LogCapture log;
  auto r = restore_leftovers();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(platform::file_exists(standin.journal()));
  EXPECT_EQ(log.count("info", "netconfig: flushed cached IPv4/IPv6 paths"), 1u);
}

// Each unreadable text fails with the same top message and leaves the file in place; no command
// runs for any of them.
TEST_F(RestoreTest, UnreadableJournalIsAnErrorAndStays) {
  for (const char* text : {"", " \n", "\xEF\xBB\xBF{\"actions\":[]}", "{\"actions\":[{\"Cmd\":[\"route\",\"del",
                           "{\"actions\":[{\"Cmd\":[\"route\"],\"WriteFile\":[\"a\",\"b\"]}]}"}) {
    write_journal(text);
    auto r = restore_leftovers();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "parsing netstate.json");
    EXPECT_TRUE(platform::file_exists(standin.journal()));
  }
  EXPECT_TRUE(standin.calls().empty());
}

TEST_F(RestoreTest, ReplaysNewestFirstAndGoesOnPastFailuresAndForeignSteps) {
  // The state holds exactly the route and NRPT rule that the two accepted commands remove, so
  // net_state ends empty only if both really ran.
  standin.set_state({{"routes", {"10.10.0.0/16 lo"}},
                     {"nrpt", {{{"namespace", "."}, {"servers", "10.64.0.1"}, {"comment", "Tarnlink"}}}}});
  const auto victim = standin.root() / "victim";
  std::vector<UndoAction> steps = {
      UndoCmd{{"netsh", "interface", "ipv4", "delete", "route", "10.10.0.0/16", "lo", "store=active"}},
      UndoCmd{{"route", "delete", "198.51.100.9"}},  // not there: fails
      UndoCmd{{"sh", "-c", "touch " + victim.string()}},
      UndoWriteFile{victim.string(), "owned"},
      UndoCmd{{"route", "delete", "1.2.3.4;touch"}},
      UndoCmd{},
      UndoCmd{{"powershell", "-NoProfile", "-Command", kNrptRemove}},
  };
  write_journal(journal_to_json(steps));
  testing::LogCapture log;
  auto r = restore_leftovers();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(*r);
  // Replay runs newest first: kNrptRemove, then the empty step with no call, then three refused
  // steps, then the failing route delete, then netsh. The failure does not stop the replay.
  EXPECT_EQ(standin.calls(), (std::vector<Words>{{"powershell", "-NoProfile", "-Command", kNrptRemove},
                                                 {"route", "delete", "198.51.100.9"},
                                                 {"netsh", "interface", "ipv4", "delete", "route", "10.10.0.0/16",
                                                  "lo", "store=active"}}));
  EXPECT_EQ(standin.net_state(), (nlohmann::json{{"routes", nlohmann::json::array()}, {"nrpt", nlohmann::json::array()}}));
  // The victim file's absence shows that neither the sh command nor the WriteFile step ran.
  EXPECT_FALSE(platform::file_exists(victim));
  EXPECT_FALSE(platform::file_exists(standin.journal()));
  EXPECT_EQ(log.count("warning", "netconfig undo failed (route delete 198.51.100.9): Element not found."), 1u);
  // The three refusals are the route delete with a semicolon in its address, the WriteFile and the
  // sh command.
  EXPECT_EQ(log.count("warning", "netconfig undo: refusing"), 3u);
  EXPECT_EQ(log.count("info", "netconfig undo: "), 3u);
}

TEST_F(RestoreTest, MissingUndoProgramIsLoggedAndTheReplayGoesOn) {
  write_journal(journal_to_json({UndoCmd{{"route", "delete", "10.0.0.1"}}, UndoCmd{{"route", "delete", "10.0.0.2"}}}));
  // PATH names an empty folder, so no undo program can start. Each step logs an error, newest
  // first, and the journal is still removed with a successful result.
  standin.env().set("PATH", (standin.root() / "empty").string());
  testing::LogCapture log;
  auto r = restore_leftovers();
  ASSERT_TRUE(r);
  EXPECT_EQ(log.count("warning", "netconfig undo error (route delete 10.0.0.2): "), 1u);
  EXPECT_EQ(log.count("warning", "netconfig undo error (route delete 10.0.0.1): "), 1u);
  EXPECT_FALSE(platform::file_exists(standin.journal()));
}

TEST_F(RestoreTest, RecordPersistsEveryStepAndRollbackTwiceIsHarmless) {
  Restorer r;
  // Each record_cmd rewrites the whole journal, so the file matches r.actions after every step.
  record_cmd(r, {"route", "delete", "10.0.0.1"});
  EXPECT_EQ(*parse_journal(*platform::read_file(standin.journal())), r.actions);
  record_cmd(r, {"route", "delete", "10.0.0.2"});
  EXPECT_EQ(*parse_journal(*platform::read_file(standin.journal())), r.actions);
  EXPECT_EQ(r.actions.size(), 2u);

  // Rollback runs both recorded steps and removes the journal.
  rollback(r);
  EXPECT_EQ(standin.calls().size(), 2u);
  EXPECT_FALSE(platform::file_exists(standin.journal()));
  // The capture starts after the first rollback, so its one flush line comes from the second
  // rollback, which runs no command.
  testing::LogCapture log;
  rollback(r);
  EXPECT_EQ(standin.calls().size(), 2u);
  EXPECT_EQ(log.count("info", "netconfig: flushed cached IPv4/IPv6 paths"), 1u);
}

// The journal's folder is the user's: a link at it or at a parent is
// neither written, nor read and replayed, nor emptied through.
TEST_F(RestoreTest, AJournalFolderThatIsALinkIsRefused) {
  const auto victim = standin.root() / "victim";
  const std::string foreign = journal_to_json({UndoCmd{{"route", "delete", "10.9.9.9"}}});
  std::filesystem::create_directories(victim / "config");
  for (const auto& file : {victim / "netstate.json", victim / "config" / "netstate.json"})
    std::ofstream(file, std::ios::binary) << foreign;
  // With the parent linked, the journal path lands on victim/config/netstate.json; with the
  // configuration folder linked, on victim/netstate.json. Both files hold a foreign journal that
  // must stay unread and untouched.
  for (const auto& link : {standin.config_dir().parent_path(), standin.config_dir()}) {
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(victim, link);
    const std::string refused = "the folder " + link.string() + " is a symbolic link";
    testing::LogCapture log;
    Restorer r;
    // Persisting is refused with a warning, but the step is still kept in memory.
    record_cmd(r, {"route", "delete", "10.0.0.1"});
    EXPECT_EQ(log.count("warning", "netconfig: cannot persist netstate: " + refused), 1u) << link;
    auto restored = restore_leftovers();
    // restore_leftovers fails, and the refusal is the whole error chain.
    ASSERT_FALSE(restored) << link;
    EXPECT_EQ(restored.error().chain(), refused);
    // Rollback runs only the step held in memory, never the step in the foreign journal.
    rollback(r);
    EXPECT_EQ(standin.calls(), (std::vector<Words>{{"route", "delete", "10.0.0.1"}})) << link;
    standin.clear_calls();
    for (const auto& file : {victim / "netstate.json", victim / "config" / "netstate.json"})
      EXPECT_EQ(*platform::read_file(file), foreign) << link;
    // Removing the link, not its target, frees the path for the next link in the loop.
    std::filesystem::remove(link);
  }
}

TEST_F(RestoreTest, PersistWarningCarriesTheFailuresOwnText) {
  // A folder where the journal file should be: the write itself fails.
  std::filesystem::create_directories(standin.journal() / "in-the-way");
  testing::LogCapture log;
  Restorer r;
  record_cmd(r, {"route", "delete", "10.0.0.1"});
  // The warning carries the write failure's own text; the check below forbids an added "netstate:
  // writing" context.
  EXPECT_EQ(log.count("warning", "netconfig: cannot persist netstate: "), 1u);
  EXPECT_EQ(log.count("warning", "netstate: writing "), 0u) << "a path context was added";
  r.actions.clear();
}

TEST_F(RestoreTest, PersistFailureIsOnlyAWarning) {
  // A file where the configuration directory's parent should be.
  std::filesystem::create_directories(standin.home() / ".config");
  // A plain file named tarnlink sits where a folder is needed, so creating the configuration
  // folder fails on every record.
  std::ofstream(standin.home() / ".config" / "tarnlink") << "x";
  testing::LogCapture log;
  Restorer r;
  record_cmd(r, {"route", "delete", "10.0.0.1"});
  record_cmd(r, {"route", "delete", "10.0.0.2"});
  // Both steps are kept although neither was persisted, with one warning each, and rollback still
  // runs both.
  EXPECT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(log.count("warning", "netconfig: cannot persist netstate: "), 2u);
  rollback(r);
  EXPECT_EQ(standin.calls().size(), 2u);
}

}  // namespace
}  // namespace tarnlink::netconfig
