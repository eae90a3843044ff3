// Network configuration: applies a tunnel's network plan to the OS (routes,
// DNS, name-resolution policy, kill switch), journals every change so that it
// can be undone, and rolls back what a crashed run left behind.
//
// The journal lives in `netstate.json` in the configuration directory and is
// rewritten after every recorded step. Because that file sits in the user's
// folder while the administrator helper replays it, a replay runs only steps
// of the shapes this program records (the route, netsh and NRPT command
// lines it writes, with address-shaped arguments); anything else is refused,
// logged and skipped.
//
// Reading and restoring return `Result<T>`; recording, persisting and rolling
// back never fail: what goes wrong there is logged and the rest goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "netconfig/plan.hpp"
#include "platform/wfp.hpp"

namespace tarnlink::netconfig {

// Undo step: run a program (first word) with arguments.
struct UndoCmd {
  std::vector<std::string> words;
  bool operator==(const UndoCmd&) const = default;
};
// Undo step: rewrite a file. Part of the journal format; this program
// records none and refuses to replay them.
struct UndoWriteFile {
  std::string path;
  std::string contents;
  bool operator==(const UndoWriteFile&) const = default;
};
using UndoAction = std::variant<UndoCmd, UndoWriteFile>;

// The undo journal of one applied plan. Move-only. Destroying it rolls back
// the steps it still holds; one that holds only the kill-switch session just
// closes the session.
class Restorer {
 public:
  Restorer() = default;
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;
  Restorer(Restorer&& o) noexcept;
  Restorer& operator=(Restorer&& o) noexcept;
  ~Restorer();

  // The dynamic filtering session that holds the kill switch.
  std::optional<platform::wfp::Engine> wfp_engine;
  // Undo steps, oldest first; replayed newest first.
  std::vector<UndoAction> actions;
};

// Appends a command step and rewrites the journal file.
void record_cmd(Restorer& restorer, std::vector<std::string> words);
// Rewrites the journal file with the restorer's steps; failures are logged.
void persist(const Restorer& restorer);
// Replays every step newest first, flushes the IP path table, closes the
// kill-switch session and deletes the journal file. Never fails.
void rollback(Restorer& restorer);
// Rolls back a journal left by a run that did not end cleanly. Answers
// whether there was one.
Result<bool> restore_leftovers();
// Empties the system's cache of IP paths (IPv4 and IPv6).
Result<void> flush_ip_path_table();

// The journal file's text for these steps.
std::string journal_to_json(const std::vector<UndoAction>& actions);
// Reads a journal file's text.
Result<std::vector<UndoAction>> parse_journal(std::string_view text);

// True for an interface alias that may go into a command line: 1 to 128
// bytes of letters (any script), digits, blanks and ". _ - ( ) # +", not
// starting with "-" or a blank and not ending with a blank.
bool is_valid_interface_alias(std::string_view alias);
// Why a step would be refused on replay, or nothing for one of the shapes
// this program records.
std::optional<std::string> refusal_reason(const UndoAction& action);

// The NRPT clean-up script: removes every rule that carries our comment.
std::string nrpt_remove_script();

}  // namespace tarnlink::netconfig
