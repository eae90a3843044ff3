#include "storage/state.hpp"

#include "log/log.hpp"

namespace tarnlink::storage {

namespace {

spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_core::storage");
  return l;
}

// A missing key leaves the field at its default; null means absent.
void read_opt_text(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw JsonReadError(fmt::format("invalid type for `{}`, expected a string", key));
  out = it->get<std::string>();
}

void read_bool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_boolean()) throw JsonReadError(fmt::format("invalid type for `{}`, expected a boolean", key));
  out = it->get<bool>();
}

// Reads a nested record with the program's own record reader, so the API
// records keep their rules (aliases, duplicates, required keys) here too.
template <typename T>
T read_nested(const Json& value, Result<T> (*read)(api::JsonReader&)) {
  auto r = api::parse_json_text<T>(value.dump(), read);
  if (!r) throw JsonReadError(r.error().message());
  return std::move(*r);
}

}  // namespace

void to_json(Json& j, const State& s) {
  j = Json::object();
  j["device_token"] = s.device_token ? Json(*s.device_token) : Json(nullptr);
  j["user_id"] = s.user_id ? Json(*s.user_id) : Json(nullptr);
  if (s.account_id) j["account_id"] = *s.account_id;
  if (s.apple_full_name) j["apple_full_name"] = *s.apple_full_name;
  if (s.selected_server_host) j["selected_server_host"] = *s.selected_server_host;
  if (s.selected_server) j["selected_server"] = api::server_to_json(*s.selected_server);
  j["server_choice_manual"] = s.server_choice_manual;
  j["welcome_pending"] = s.welcome_pending;
  j["protocol"] = std::string(api::json_name(s.protocol));
  if (s.access_token) j["access_token"] = *s.access_token;
  if (s.jwt) j["jwt"] = *s.jwt;
}

void from_json(const Json& j, State& s) {
  if (!j.is_object()) throw JsonReadError("expected an object");
  State out;
  read_opt_text(j, "device_token", out.device_token);
  read_opt_text(j, "user_id", out.user_id);
  read_opt_text(j, "account_id", out.account_id);
  read_opt_text(j, "apple_full_name", out.apple_full_name);
  read_opt_text(j, "selected_server_host", out.selected_server_host);
  if (auto it = j.find("selected_server"); it != j.end() && !it->is_null()) {
    out.selected_server = read_nested<api::Server>(*it, api::read_server);
  }
  read_bool(j, "server_choice_manual", out.server_choice_manual);
  read_bool(j, "welcome_pending", out.welcome_pending);
  if (auto it = j.find("protocol"); it != j.end()) out.protocol = read_nested<api::Protocol>(*it, api::read_protocol);
  read_opt_text(j, "access_token", out.access_token);
  read_opt_text(j, "jwt", out.jwt);
  s = std::move(out);
}

State load_state() {
  State s = load_json_file<State>(kStateFile);
  if (s.protocol == api::Protocol::OpenVpnUdp) {
    lg().info("storage: {} is not offered on this platform \u2014 using {}", "OpenVPN", "WireGuard");
    s.protocol = api::Protocol::Wireguard;
  }
  return s;
}

Result<void> save_state(const State& state) { return save_json_file(kStateFile, state); }

}  // namespace tarnlink::storage
