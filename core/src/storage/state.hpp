// The per-user state kept in state.json: the device identity used for the
// anonymous sign-in, two legacy credential fields (moved into session.json
// once, then dropped), the stored protocol choice, and fields about the
// chosen server, the account and a pending welcome that are carried along
// unchanged.
//
// Saving and parsing return `Result<T>`; `load_state` never fails.
#pragma once

#include <optional>
#include <string>

#include "api/records.hpp"
#include "base/error.hpp"
#include "storage/json_file.hpp"

namespace tarnlink::storage {

inline constexpr std::string_view kStateFile = "state.json";

struct State {
  std::optional<std::string> device_token;
  std::optional<std::string> user_id;
  std::optional<std::string> account_id;
  std::optional<std::string> apple_full_name;
  std::optional<std::string> selected_server_host;
  std::optional<api::Server> selected_server;
  bool server_choice_manual = false;
  bool welcome_pending = false;
  api::Protocol protocol = api::Protocol::Wireguard;
  std::optional<std::string> access_token;  // legacy
  std::optional<std::string> jwt;           // legacy

  bool operator==(const State&) const = default;
};

// The JSON form: device_token and user_id always (null when absent), the
// other optional fields only when present, keys in field order.
void to_json(Json& j, const State& s);
// Fails on a value of the wrong type, which makes the whole file read as
// the default.
Result<void> read_json(api::JsonReader& r, State& s);
// The record that the bytes of a state.json hold.
Result<State> parse_state(std::string_view bytes);

// Reads state.json; the default State when it is missing or does not read.
// A stored OpenVPN choice is reset to WireGuard in memory (logged).
State load_state();
// Writes state.json (owner-only, atomically).
Result<void> save_state(const State& state);

}  // namespace tarnlink::storage
