/*
 * Keeps the undo journal of network changes and replays it. A Restorer holds the WFP engine and
 * the ordered undo steps; record_cmd appends a step and persist rewrites netstate.json in the
 * config directory after every step, so after a crash the file remains for restore_leftovers.
 * rollback replays the steps newest first, skipping any that refusal_reason does not recognise as
 * a shape this program records, then flushes the path table, drops the engine and deletes the
 * journal. The readers accept both the object and the array form of the journal and of WriteFile
 * bodies.
 */
#include "netconfig/netconfig.hpp"

#include "api/json_reader.hpp"
#include "base/debug.hpp"
#include "log/log.hpp"
#include "base/text.hpp"
#include "netconfig/command.hpp"
#include "platform/command.hpp"
#include "platform/fs.hpp"
#include "platform/iphelper.hpp"
#include "storage/config_dir.hpp"
#include "storage/json_file.hpp"

namespace tarnlink::netconfig {

namespace {

constexpr std::string_view kJournalName = "netstate.json";
constexpr std::string_view kNrptComment = "Tarnlink";

spdlog::logger& lg() {
  static spdlog::logger& l = log::logger("tarnlink_core::netconfig");
  return l;
}

spdlog::logger& lg_windows() {
  static spdlog::logger& l = log::logger("tarnlink_core::netconfig::windows");
  return l;
}

using storage::Json;
using api::JsonReader;

// Type names used only inside parse error messages.
constexpr std::string_view kRestorerName = "struct Restorer";
constexpr std::string_view kWriteFileName = "struct variant UndoAction::WriteFile";

Result<void> write_file_path(JsonReader& r, UndoWriteFile& w) {
  w.path = TL_TRY(r.read_string());
  return {};
}

Result<void> write_file_contents(JsonReader& r, UndoWriteFile& w) {
  w.contents = TL_TRY(r.read_string());
  return {};
}

constexpr api::FieldReader<UndoWriteFile> kWriteFileFields[] = {
    {"path", "", true, write_file_path},
    {"contents", "", true, write_file_contents},
};

// A WriteFile step's body: an object with "path" and "contents" (other keys
// skipped), or the array [path, contents].
Result<UndoAction> read_write_file(JsonReader& r) {
  if (TL_TRY(r.peek_kind()) != JsonReader::Kind::Array)
    return UndoAction(TL_TRY(api::read_record<UndoWriteFile>(r, kWriteFileName, kWriteFileFields)));
  UndoWriteFile w;
  TL_TRY(r.begin_array(kWriteFileName));
  size_t n = 0;
  // The array form must hold exactly two strings; n counts those read, so ["p"] fails with
  // "invalid length 1".
  for (std::string* field : {&w.path, &w.contents}) {
    if (!TL_TRY(r.next_element()))
      return fail(r.error_here(fmt::format("invalid length {}, expected {} with 2 elements", n, kWriteFileName)));
    *field = TL_TRY(r.read_string());
    ++n;
  }
  if (TL_TRY(r.next_element()))
    return fail(r.error_here(fmt::format("trailing elements, expected {} with 2 elements", kWriteFileName)));
  return UndoAction(std::move(w));
}

// A step: an object whose one key names its kind.
Result<UndoAction> read_step(JsonReader& r) {
  // An empty object and an object with a second key are both errors; exactly one key is required.
  TL_TRY(r.begin_object("map with a single key"));
  auto kind = TL_TRY(r.next_key());
  if (!kind) return fail(r.error_here("invalid length 0, expected map with a single key"));
  UndoAction step;
  if (*kind == "Cmd") {
    step = UndoCmd{TL_TRY(api::read_list<std::string>(r, [](JsonReader& jr) { return jr.read_string(); }, false))};
  } else if (*kind == "WriteFile") {
    step = TL_TRY(read_write_file(r));
  } else {
    return fail(r.error_here(fmt::format("unknown variant `{}`, expected `Cmd` or `WriteFile`", *kind)));
  }
  if (TL_TRY(r.next_key())) return fail(r.error_here("invalid type: map, expected map with a single key"));
  return step;
}

Result<std::vector<UndoAction>> read_steps(JsonReader& r) { return api::read_list<UndoAction>(r, read_step, false); }

Result<void> restorer_actions(JsonReader& r, std::vector<UndoAction>& out) {
  out = TL_TRY(read_steps(r));
  return {};
}

constexpr api::FieldReader<std::vector<UndoAction>> kRestorerFields[] = {
    {"actions", "", true, restorer_actions},
};

// The journal: {"actions": [...]} with other keys skipped, or [[...]].
Result<std::vector<UndoAction>> read_journal(JsonReader& r) {
  if (TL_TRY(r.peek_kind()) != JsonReader::Kind::Array)
    return api::read_record<std::vector<UndoAction>>(r, kRestorerName, kRestorerFields);
  TL_TRY(r.begin_array(kRestorerName));
  if (!TL_TRY(r.next_element()))
    return fail(r.error_here(fmt::format("invalid length 0, expected {} with 1 element", kRestorerName)));
  auto steps = TL_TRY(read_steps(r));
  if (TL_TRY(r.next_element()))
    return fail(r.error_here(fmt::format("trailing elements, expected {} with 1 element", kRestorerName)));
  return steps;
}

// The text must equal the parsed address's own rendering, so only the canonical form passes.
bool is_ipv4_text(std::string_view s) {
  auto a = net::Ipv4Addr::parse(s);
  return a && a->to_string() == s;
}

bool is_ipv4_net_text(std::string_view s) {
  auto n = net::Ipv4Net::parse(s);
  return n && n->to_string() == s;
}

// One UTF-8 sequence that is a letter of some script is accepted as is; the
// check only has to keep command-line syntax out, so any valid non-ASCII
// sequence counts.
bool alias_byte_ok(unsigned char c) {
  // Non-ASCII bytes pass here because is_valid_interface_alias has already checked the whole alias
  // as UTF-8.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ':
    case '.':
    case '_':
    case '-':
    case '(':
    case ')':
    case '#':
    case '+': return true;
    default: return false;
  }
}

// Like run_command, but every failure only warns, so one broken step never stops the rest of a
// rollback.
void replay_cmd(const UndoCmd& cmd) {
  std::string line = join_words(cmd.words);
  lg().info("netconfig undo: {}", line);
  auto r = platform::run_process(cmd.words);
  if (!r) {
    lg().warn("netconfig undo error ({}): {}", line, r.error());
    return;
  }
  if (r->exit_code != 0) {
    std::string err = utf8_lossy(r->err);
    lg().warn("netconfig undo failed ({}): {}", line, text::trim(err));
  }
}

}  // namespace

// The source is cleared explicitly so its destructor finds no actions and rolls nothing back
// twice.
Restorer::Restorer(Restorer&& o) noexcept : wfp_engine(std::move(o.wfp_engine)), actions(std::move(o.actions)) {
  o.wfp_engine.reset();
  o.actions.clear();
}

Restorer& Restorer::operator=(Restorer&& o) noexcept {
  if (this != &o) {
    // Pending steps of the target are rolled back before being overwritten, so they are never lost
    // unreplayed.
    if (!actions.empty()) rollback(*this);
    wfp_engine = std::move(o.wfp_engine);
    actions = std::move(o.actions);
    o.wfp_engine.reset();
    o.actions.clear();
  }
  return *this;
}

// With an empty journal nothing is replayed and the file is not touched; only the engine is
// dropped.
Restorer::~Restorer() {
  if (!actions.empty()) rollback(*this);
  wfp_engine.reset();
}

// The doubled braces are fmt escapes for PowerShell's literal { }; every rule carrying the comment
// is removed.
std::string nrpt_remove_script() {
  return fmt::format(
      "Get-DnsClientNrptRule | Where-Object {{ $_.Comment -eq '{}' }} | Remove-DnsClientNrptRule -Force "
      "-ErrorAction SilentlyContinue",
      kNrptComment);
}

// Accepts 1 to 128 bytes of valid UTF-8 with no leading '-' (which would read as an option), no
// leading or trailing blank, and only the bytes alias_byte_ok allows.
bool is_valid_interface_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 128) return false;
  if (alias.front() == '-' || alias.front() == ' ' || alias.back() == ' ') return false;
  if (!text::is_valid_utf8(alias)) return false;
  for (char c : alias)
    if (!alias_byte_ok(static_cast<unsigned char>(c))) return false;
  return true;
}

// nullopt means the step may run. Only the exact shapes apply journals pass: route delete <ip>,
// netsh … delete route <net> <alias> store=active, and the PowerShell NRPT removal with identical
// script text. File steps are always refused.
std::optional<std::string> refusal_reason(const UndoAction& action) {
  if (const auto* w = std::get_if<UndoWriteFile>(&action))
    return fmt::format("file step for {} (this program records no file steps)", dbg(w->path));
  const auto& words = std::get<UndoCmd>(action).words;
  auto is = [&](std::initializer_list<std::string_view> prefix) {
    if (words.size() < prefix.size()) return false;
    size_t i = 0;
    for (auto p : prefix)
      if (words[i++] != p) return false;
    return true;
  };
  if (words.empty()) return std::nullopt;
  if (words.size() == 3 && is({"route", "delete"}) && is_ipv4_text(words[2])) return std::nullopt;
  if (words.size() == 8 && is({"netsh", "interface", "ipv4", "delete", "route"}) && is_ipv4_net_text(words[5]) &&
      is_valid_interface_alias(words[6]) && words[7] == "store=active")
    return std::nullopt;
  if (words.size() == 4 && is({"powershell", "-NoProfile", "-Command"}) && words[3] == nrpt_remove_script())
    return std::nullopt;
  return fmt::format("command {}", dbg(words));
}

// Always writes the object form {"actions":[{"Cmd":[...]}, …]}, which read_journal accepts.
std::string journal_to_json(const std::vector<UndoAction>& actions) {
  Json steps = Json::array();
  for (const auto& a : actions) {
    Json step = Json::object();
    if (const auto* c = std::get_if<UndoCmd>(&a)) {
      step["Cmd"] = c->words;
    } else {
      const auto& w = std::get<UndoWriteFile>(a);
      Json body = Json::object();
      body["path"] = w.path;
      body["contents"] = w.contents;
      step["WriteFile"] = std::move(body);
    }
    steps.push_back(std::move(step));
  }
  Json top = Json::object();
  top["actions"] = std::move(steps);
  return storage::to_pretty_json(top);
}

Result<std::vector<UndoAction>> parse_journal(std::string_view text) {
  JsonReader r(text);
  auto steps = TL_TRY(read_journal(r));
  TL_TRY(r.finish());
  return steps;
}

// Persisting after each append keeps the file in step with every change that has been made so far.
void record_cmd(Restorer& restorer, std::vector<std::string> words) {
  restorer.actions.push_back(UndoCmd{std::move(words)});
  persist(restorer);
}

// The whole file is replaced and readable by the owner only; a failure only warns and the change
// stays applied.
void persist(const Restorer& restorer) {
  // The warning carries the failure's own text: no path context is added.
  auto write = [&]() -> Result<void> {
    auto dir = TL_TRY(storage::open_config_dir());
    return dir.replace_file(kJournalName, journal_to_json(restorer.actions), platform::Readers::OwnerOnly);
  };
  if (auto r = write(); !r) lg().warn("netconfig: cannot persist netstate: {}", r.error());
}

Result<void> flush_ip_path_table() {
  TL_TRY_CTX(platform::flush_ip_path_table(), "flushing the Windows IP path table");
  lg_windows().info("netconfig: flushed cached IPv4/IPv6 paths");
  return {};
}

void rollback(Restorer& restorer) {
  // Moving the steps out first empties the Restorer, so its destructor or a nested call cannot
  // replay them again.
  std::vector<UndoAction> steps = std::move(restorer.actions);
  restorer.actions.clear();
  // Newest first, so, for example, the split-default routes go before the endpoint host route they
  // relied on.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (const auto* c = std::get_if<UndoCmd>(&*it); c && c->words.empty()) continue;
    if (auto why = refusal_reason(*it)) {
      lg().warn("netconfig undo: refusing a step this program never records: {}", *why);
      continue;
    }
    replay_cmd(std::get<UndoCmd>(*it));
  }
  if (auto r = flush_ip_path_table(); !r) lg().warn("netconfig: cannot flush restored Windows paths: {:#}", r.error());
  // Dropping the engine closes the dynamic session and with it the kill-switch filters.
  restorer.wfp_engine.reset();
  if (auto dir = storage::find_config_dir(); dir && *dir && (*dir)->file_exists(kJournalName))
    (void)(*dir)->remove_file(kJournalName);
}

// Returns false when there is no config directory or journal. A parse error returns before
// rollback, so the journal file stays in place.
Result<bool> restore_leftovers() {
  auto dir = TL_TRY(storage::find_config_dir());
  if (!dir || !dir->file_exists(kJournalName)) return false;
  std::string bytes = TL_TRY(dir->read_file(kJournalName));
  auto steps = TL_TRY_CTX(parse_journal(bytes), "parsing netstate.json");
  Restorer restorer;
  restorer.actions = std::move(steps);
  rollback(restorer);
  return true;
}

}  // namespace tarnlink::netconfig
