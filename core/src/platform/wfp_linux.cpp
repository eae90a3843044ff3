// In-process stand-in for the filtering engine: Linux has no WFP, and the
// kill switch is exercised against this model of its contract.
#include "platform/wfp.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

namespace tarnlink::platform::wfp {

namespace {

// One open engine's objects, appended in add order; a transaction's additions are the tail past
// the counts saved when it began.
struct Session {
  std::vector<SubLayer> sublayers;
  std::vector<Filter> filters;
  bool in_transaction = false;
  size_t tx_sublayers = 0;  // counts at the start of the transaction
  size_t tx_filters = 0;
};

// A pending injected failure: `remaining` counts calls down to the one that fails with `code`, and
// zero means disarmed.
struct Armed {
  int remaining = 0;
  int code = 0;
};

struct Registry {
  std::mutex mu;
  std::map<uintptr_t, Session> sessions;
  // Handles start at 1 so that 0 stays the closed-engine value; neither counter is ever reset, so
  // handles and filter ids are not reused.
  uintptr_t next = 1;
  uint64_t next_filter_id = 1;
  std::map<inspect::Op, Armed> armed;

  // Counts one call of `op` and returns the code only on the call that brings the count to zero,
  // which also disarms it. Example: fail_nth(AddFilter, 2) lets the first add_filter pass, fails
  // the second, and lets later ones pass.
  std::optional<int> injected(inspect::Op op) {
    auto it = armed.find(op);
    if (it == armed.end() || it->second.remaining == 0) return std::nullopt;
    if (--it->second.remaining == 0) return it->second.code;
    return std::nullopt;
  }
};

Registry& reg() {
  static Registry r;
  return r;
}

std::unexpected<Error> os_code(int code) { return fail(Error::os(std::error_code(code, std::system_category()))); }

}  // namespace

Result<Engine> Engine::open_dynamic() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // Injection is checked before a handle is taken, so a failed open leaves no session behind.
  if (auto c = r.injected(inspect::Op::Open)) return os_code(*c);
  uintptr_t h = r.next++;
  r.sessions[h] = Session{};
  return Engine(h);
}

Result<void> Engine::begin_transaction() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(handle_);
  // A closed or moved-from engine has handle 0, which is never a key, so it fails with EBADF
  // before any armed count is used up.
  if (it == r.sessions.end()) return os_code(EBADF);
  if (auto c = r.injected(inspect::Op::Begin)) return os_code(*c);
  // Nested transactions are refused.
  if (it->second.in_transaction) return os_code(EBUSY);
  it->second.in_transaction = true;
  it->second.tx_sublayers = it->second.sublayers.size();
  it->second.tx_filters = it->second.filters.size();
  return {};
}

Result<void> Engine::add_sublayer(const SubLayer& sublayer) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(handle_);
  if (it == r.sessions.end()) return os_code(EBADF);
  if (auto c = r.injected(inspect::Op::AddSubLayer)) return os_code(*c);
  // Sublayer keys must be unique across every open session, not only this one; a duplicate fails
  // with EEXIST.
  for (const auto& [h, s] : r.sessions)
    for (const auto& l : s.sublayers)
      if (l.key == sublayer.key) return os_code(EEXIST);
  it->second.sublayers.push_back(sublayer);
  return {};
}

Result<uint64_t> Engine::add_filter(const Filter& filter) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(handle_);
  if (it == r.sessions.end()) return os_code(EBADF);
  if (auto c = r.injected(inspect::Op::AddFilter)) return os_code(*c);
  bool known_sublayer = false;
  // The filter may name a sublayer of any open session, including one added earlier in this same
  // uncommitted transaction; an unknown key fails with ENOENT.
  for (const auto& [h, s] : r.sessions)
    for (const auto& l : s.sublayers) known_sublayer = known_sublayer || l.key == filter.sublayer;
  if (!known_sublayer) return os_code(ENOENT);
  it->second.filters.push_back(filter);
  return r.next_filter_id++;
}

Result<void> Engine::commit_transaction() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(handle_);
  if (it == r.sessions.end()) return os_code(EBADF);
  // A commit without a begin fails with EINVAL before the Commit counter is touched; an injected
  // commit failure leaves the transaction open.
  if (!it->second.in_transaction) return os_code(EINVAL);
  if (auto c = r.injected(inspect::Op::Commit)) return os_code(*c);
  it->second.in_transaction = false;
  return {};
}

void Engine::abort_transaction() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(handle_);
  // Aborting a closed engine, or one with no transaction open, does nothing.
  if (it == r.sessions.end() || !it->second.in_transaction) return;
  auto& s = it->second;
  s.sublayers.resize(s.tx_sublayers);
  s.filters.resize(s.tx_filters);
  s.in_transaction = false;
}

void Engine::close() {
  if (handle_ == 0) return;
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // Erasing the session drops all of its sublayers and filters at once.
  r.sessions.erase(handle_);
  handle_ = 0;
}

Result<AppId> app_id_from_file_name(const std::filesystem::path& path) {
  auto& r = reg();
  {
    std::lock_guard lock(r.mu);
    // The lock covers only the injection check; the path lookup runs unlocked.
    if (auto c = r.injected(inspect::Op::AppId)) return os_code(*c);
  }
  std::error_code ec;
  // The id is the canonical path's bytes, so the file must exist and two paths to the same file
  // give equal ids.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(Error::os(ec));
  const std::string& s = canonical.native();
  return AppId(s.begin(), s.end());
}

namespace inspect {

std::vector<SubLayer> sublayers() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  std::vector<SubLayer> out;
  for (const auto& [h, s] : r.sessions)
    if (!s.in_transaction) out.insert(out.end(), s.sublayers.begin(), s.sublayers.end());
  return out;
}

std::vector<Filter> filters() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  std::vector<Filter> out;
  for (const auto& [h, s] : r.sessions)
    if (!s.in_transaction) out.insert(out.end(), s.filters.begin(), s.filters.end());
  return out;
}

size_t open_sessions() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  return r.sessions.size();
}

void fail_nth(Op op, int n, int code) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // Re-arming replaces any earlier count for the same op, and n of 0 stores a disarmed entry.
  r.armed[op] = Armed{n, code};
}

void reset() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.sessions.clear();
  // Engines still holding a dropped handle get EBADF afterwards, and their close erases nothing.
  r.armed.clear();
}

}  // namespace inspect

}  // namespace tarnlink::platform::wfp
