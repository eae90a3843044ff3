// The Windows Filtering Platform management API, as far as the kill switch
// needs it: an engine handle with a dynamic session, a transaction, one
// sublayer and filters on the ALE auth-connect layers.
//
// Objects added in a dynamic session live only as long as the session: they
// disappear when the engine is closed (or the process ends), and objects of
// a transaction that is aborted never appear. On Linux the same contract is
// kept by an in-process stand-in that tests can inspect (`wfp::inspect`).
//
// Calls return `Result<T>` carrying the facility's error code; aborting and
// closing cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tarnlink::platform::wfp {

using Guid = std::array<uint8_t, 16>;

enum class Layer { AleAuthConnectV4, AleAuthConnectV6 };
enum class Action : uint32_t { Block = 0x1001, Permit = 0x1002 };
enum class Field { IpRemoteAddress, IpRemotePort, IpProtocol, AleAppId, IpLocalInterface };

// An IPv4 address and mask, both as host-order numbers.
struct V4AddrMask {
  uint32_t addr = 0;
  uint32_t mask = 0;
  bool operator==(const V4AddrMask&) const = default;
};
struct V6AddrMask {
  std::array<uint8_t, 16> addr{};
  uint8_t prefix_len = 0;
  bool operator==(const V6AddrMask&) const = default;
};
// An application id as returned by `app_id_from_file_name`.
using AppId = std::vector<uint8_t>;

// A condition value: address mask, UINT16 (port), UINT8 (protocol), byte
// blob (application id) or UINT64 (interface LUID).
using ConditionValue = std::variant<V4AddrMask, V6AddrMask, uint16_t, uint8_t, AppId, uint64_t>;

// Every condition matches by equality.
struct Condition {
  Field field;
  ConditionValue value;
  bool operator==(const Condition&) const = default;
};

struct SubLayer {
  Guid key{};
  std::string name;
  std::string description;
  uint32_t flags = 0;
  uint16_t weight = 0;
  bool operator==(const SubLayer&) const = default;
};

// A filter; WFP assigns its key and id.
struct Filter {
  std::string name;
  Layer layer = Layer::AleAuthConnectV4;
  Guid sublayer{};
  uint64_t weight = 0;
  Action action = Action::Block;
  std::vector<Condition> conditions;
  bool operator==(const Filter&) const = default;
};

// An open engine handle with a dynamic session. Move-only; destroying it
// closes the session.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&& o) noexcept : handle_(o.handle_) { o.handle_ = 0; }
  Engine& operator=(Engine&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = o.handle_;
      o.handle_ = 0;
    }
    return *this;
  }
  ~Engine() { close(); }

  // Opens the local engine with a dynamic session.
  static Result<Engine> open_dynamic();

  bool is_open() const { return handle_ != 0; }
  Result<void> begin_transaction();
  Result<void> add_sublayer(const SubLayer& sublayer);
  // Returns the filter id that WFP assigned.
  Result<uint64_t> add_filter(const Filter& filter);
  Result<void> commit_transaction();
  void abort_transaction();
  // Closes the session, removing everything it added. Closing twice is fine.
  void close();

 private:
  explicit Engine(uintptr_t h) : handle_(h) {}
  uintptr_t handle_ = 0;
};

// The application id of an executable file.
Result<AppId> app_id_from_file_name(const std::filesystem::path& path);

#ifndef _WIN32
// Inspection and fault injection for tests (the Linux stand-in only).
namespace inspect {

enum class Op { Open, Begin, AddSubLayer, AddFilter, Commit, AppId };

// Sublayers and filters committed in sessions that are still open, in the
// order they were added.
std::vector<SubLayer> sublayers();
std::vector<Filter> filters();
// Sessions that are open.
size_t open_sessions();
// Makes the n-th call (1-based, counted from now) of `op` fail with the
// given operating-system error code; 0 disarms it.
void fail_nth(Op op, int n, int code = 5);
// Drops every session and armed failure.
void reset();

}  // namespace inspect
#endif

}  // namespace tarnlink::platform::wfp
