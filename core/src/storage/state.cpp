/*
 * Converts the per-user State to and from JSON, and loads and saves it as state.json. Writing goes
 * through to_json. Reading goes through read_json, which passes a table of per-key field readers
 * to api::read_record. load_state reads the file and then swaps a stored OpenVPN choice for
 * WireGuard.
 */
#include "storage/state.hpp"

#include "log/log.hpp"

namespace tarnlink::storage {

namespace {

spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_core::storage");
  return l;
}

// The bool member is a template argument, so one signature-compatible reader exists per flag and
// can sit in the field table beside the text readers.
template <auto Member>
Result<void> flag(api::JsonReader& r, State& out) {
  out.*Member = TL_TRY(r.read_bool());
  return {};
}

Result<void> selected_server(api::JsonReader& r, State& out) {
  // A JSON null clears the server. Any other value must read as a server record, or the error
  // propagates through TL_TRY and the whole record fails to read.
  if (TL_TRY(r.take_null())) {
    out.selected_server.reset();
  } else {
    out.selected_server = TL_TRY(api::read_server(r));
  }
  return {};
}

Result<void> protocol(api::JsonReader& r, State& out) {
  out.protocol = TL_TRY(api::read_protocol(r));
  return {};
}

// Each entry pairs a JSON key with the function that fills the matching member. Every entry here
// passes "" and false in its second and third columns.
constexpr api::FieldReader<State> kStateFields[] = {
    {"device_token", "", false, api::opt_text<&State::device_token>},
    {"user_id", "", false, api::opt_text<&State::user_id>},
    {"account_id", "", false, api::opt_text<&State::account_id>},
    {"apple_full_name", "", false, api::opt_text<&State::apple_full_name>},
    {"selected_server_host", "", false, api::opt_text<&State::selected_server_host>},
    {"selected_server", "", false, selected_server},
    {"server_choice_manual", "", false, flag<&State::server_choice_manual>},
    {"welcome_pending", "", false, flag<&State::welcome_pending>},
    {"protocol", "", false, protocol},
    {"access_token", "", false, api::opt_text<&State::access_token>},
    {"jwt", "", false, api::opt_text<&State::jwt>},
};

}  // namespace

void to_json(Json& j, const State& s) {
  j = Json::object();
  // These two keys are written as explicit nulls when empty, while the optional fields below are
  // left out entirely.
  j["device_token"] = s.device_token ? Json(*s.device_token) : Json(nullptr);
  j["user_id"] = s.user_id ? Json(*s.user_id) : Json(nullptr);
  if (s.account_id) j["account_id"] = *s.account_id;
  if (s.apple_full_name) j["apple_full_name"] = *s.apple_full_name;
  if (s.selected_server_host) j["selected_server_host"] = *s.selected_server_host;
  if (s.selected_server) j["selected_server"] = api::server_to_json(*s.selected_server);
  j["server_choice_manual"] = s.server_choice_manual;
  j["welcome_pending"] = s.welcome_pending;
  // The protocol is stored by its JSON name, the form api::read_protocol accepts when reading
  // back.
  j["protocol"] = std::string(api::json_name(s.protocol));
  if (s.access_token) j["access_token"] = *s.access_token;
  if (s.jwt) j["jwt"] = *s.jwt;
}

Result<void> read_json(api::JsonReader& r, State& s) {
  s = TL_TRY(api::read_record<State>(r, "struct State", kStateFields));
  return {};
}

Result<State> parse_state(std::string_view bytes) { return parse_stored<State>(bytes); }

State load_state() {
  State s = load_json_file<State>(kStateFile);
  // The change is made in memory only; state.json keeps the OpenVPN value until save_state writes
  // this State.
  if (s.protocol == api::Protocol::OpenVpnUdp) {
    lg().info("storage: {} is not offered on this platform \u2014 using {}", "OpenVPN", "WireGuard");
    s.protocol = api::Protocol::Wireguard;
  }
  return s;
}

Result<void> save_state(const State& state) { return save_json_file(kStateFile, state); }

}  // namespace tarnlink::storage
