#include "netconfig/netconfig.hpp"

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

// serde-like description of a JSON value for "invalid type" messages.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", dbg(v.get<std::string>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return failf("invalid type: {}, expected {}", describe(v), expected);
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<UndoAction> parse_write_file(const Json& v) {
  constexpr std::string_view kName = "struct variant UndoAction::WriteFile";
  UndoWriteFile w;
  if (v.is_array()) {
    if (v.size() != 2) return failf("invalid length {}, expected {} with 2 elements", v.size(), kName);
    w.path = TL_TRY(read_string(v[0]));
    w.contents = TL_TRY(read_string(v[1]));
    return UndoAction(std::move(w));
  }
  if (!v.is_object()) return invalid_type(v, kName);
  bool has_path = false, has_contents = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "path") {
      w.path = TL_TRY(read_string(value));
      has_path = true;
    } else if (key == "contents") {
      w.contents = TL_TRY(read_string(value));
      has_contents = true;
    }
  }
  if (!has_path) return fail("missing field `path`");
  if (!has_contents) return fail("missing field `contents`");
  return UndoAction(std::move(w));
}

Result<UndoAction> parse_step(const Json& v) {
  if (!v.is_object() || v.size() != 1) return invalid_type(v, "map with a single key");
  auto first = v.begin();
  const std::string& kind = first.key();
  const Json& body = first.value();
  if (kind == "Cmd") {
    if (!body.is_array()) return invalid_type(body, "a sequence");
    UndoCmd cmd;
    for (const auto& w : body) cmd.words.push_back(TL_TRY(read_string(w)));
    return UndoAction(std::move(cmd));
  }
  if (kind == "WriteFile") return parse_write_file(body);
  return failf("unknown variant {}, expected `Cmd` or `WriteFile`", fmt::format("`{}`", kind));
}

Result<std::vector<UndoAction>> parse_steps(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<UndoAction> out;
  for (const auto& step : v) out.push_back(TL_TRY(parse_step(step)));
  return out;
}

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

std::optional<std::string> journal_path() {
  auto dir = storage::config_dir();
  if (!dir) return std::nullopt;
  return (*dir / std::string(kJournalName)).string();
}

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

Restorer::Restorer(Restorer&& o) noexcept : wfp_engine(std::move(o.wfp_engine)), actions(std::move(o.actions)) {
  o.wfp_engine.reset();
  o.actions.clear();
}

Restorer& Restorer::operator=(Restorer&& o) noexcept {
  if (this != &o) {
    if (!actions.empty()) rollback(*this);
    wfp_engine = std::move(o.wfp_engine);
    actions = std::move(o.actions);
    o.wfp_engine.reset();
    o.actions.clear();
  }
  return *this;
}

Restorer::~Restorer() {
  if (!actions.empty()) rollback(*this);
  wfp_engine.reset();
}

std::string nrpt_remove_script() {
  return fmt::format(
      "Get-DnsClientNrptRule | Where-Object {{ $_.Comment -eq '{}' }} | Remove-DnsClientNrptRule -Force "
      "-ErrorAction SilentlyContinue",
      kNrptComment);
}

bool is_valid_interface_alias(std::string_view alias) {
  if (alias.empty() || alias.size() > 128) return false;
  if (alias.front() == '-' || alias.front() == ' ' || alias.back() == ' ') return false;
  if (!text::is_valid_utf8(alias)) return false;
  for (char c : alias)
    if (!alias_byte_ok(static_cast<unsigned char>(c))) return false;
  return true;
}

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
  Json v = TL_TRY(storage::parse_json_strict(text));
  if (v.is_array()) {
    if (v.size() != 1) return failf("invalid length {}, expected struct Restorer with 1 element", v.size());
    return parse_steps(v[0]);
  }
  if (!v.is_object()) return invalid_type(v, "struct Restorer");
  if (!v.contains("actions")) return fail("missing field `actions`");
  return parse_steps(v["actions"]);
}

void record_cmd(Restorer& restorer, std::vector<std::string> words) {
  restorer.actions.push_back(UndoCmd{std::move(words)});
  persist(restorer);
}

void persist(const Restorer& restorer) {
  auto write = [&]() -> Result<void> {
    auto dir = TL_TRY(storage::config_dir());
    TL_TRY(storage::create_config_dir(dir));
    return storage::write_json_text(dir / std::string(kJournalName), journal_to_json(restorer.actions), true);
  };
  if (auto r = write(); !r) lg().warn("netconfig: cannot persist netstate: {}", r.error());
}

Result<void> flush_ip_path_table() {
  TL_TRY_CTX(platform::flush_ip_path_table(), "flushing the Windows IP path table");
  lg_windows().info("netconfig: flushed cached IPv4/IPv6 paths");
  return {};
}

void rollback(Restorer& restorer) {
  std::vector<UndoAction> steps = std::move(restorer.actions);
  restorer.actions.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (const auto* c = std::get_if<UndoCmd>(&*it); c && c->words.empty()) continue;
    if (auto why = refusal_reason(*it)) {
      lg().warn("netconfig undo: refusing a step this program never records: {}", *why);
      continue;
    }
    replay_cmd(std::get<UndoCmd>(*it));
  }
  if (auto r = flush_ip_path_table(); !r) lg().warn("netconfig: cannot flush restored Windows paths: {:#}", r.error());
  restorer.wfp_engine.reset();
  if (auto path = journal_path(); path && platform::file_exists(*path)) (void)platform::remove_file(*path);
}

Result<bool> restore_leftovers() {
  auto dir = TL_TRY(storage::config_dir());
  auto path = dir / std::string(kJournalName);
  if (!platform::file_exists(path)) return false;
  std::string bytes = TL_TRY(platform::read_file(path));
  auto steps = TL_TRY_CTX(parse_journal(bytes), "parsing netstate.json");
  Restorer restorer;
  restorer.actions = std::move(steps);
  rollback(restorer);
  return true;
}

}  // namespace tarnlink::netconfig
