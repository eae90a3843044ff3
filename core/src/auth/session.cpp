#include "auth/session.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/text.hpp"
#include "platform/system.hpp"

namespace tarnlink::auth {

namespace {

constexpr std::pair<AuthMethod, std::string_view> kMethods[] = {
    {AuthMethod::Anonymous, "anonymous"},
    {AuthMethod::Apple, "apple"},
    {AuthMethod::Google, "google"},
    {AuthMethod::Email, "email"},
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

void read_opt_text(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw storage::JsonReadError(fmt::format("invalid type for `{}`, expected a string", key));
  out = it->get<std::string>();
}

std::optional<AuthMethod> method_named(std::string_view name) {
  for (const auto& [m, n] : kMethods) {
    if (n == name) return m;
  }
  return std::nullopt;
}

// A method is its name as a string, or an object whose one key is the name
// with a null value.
AuthMethod read_method(const Json& v) {
  std::optional<AuthMethod> m;
  if (v.is_string()) {
    m = method_named(v.get_ref<const std::string&>());
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    m = method_named(v.begin().key());
  }
  if (!m) throw storage::JsonReadError("invalid value for `method`");
  return *m;
}

std::optional<uint64_t> now_seconds() { return platform::unix_seconds_now(); }

}  // namespace

std::string_view json_name(AuthMethod m) {
  for (const auto& [k, n] : kMethods) {
    if (k == m) return n;
  }
  return "anonymous";
}

std::string_view to_name(AuthMethod m) {
  switch (m) {
    case AuthMethod::Anonymous: return "Anonymous";
    case AuthMethod::Apple: return "Apple";
    case AuthMethod::Google: return "Google";
    case AuthMethod::Email: return "Email";
  }
  return "Anonymous";
}

void to_json(Json& j, const SessionUser& u) {
  j = Json::object();
  j["id"] = opt(u.id);
  j["email"] = opt(u.email);
  j["name"] = opt(u.name);
  j["created_at"] = opt(u.created_at);
}

void to_json(Json& j, const AuthSession& s) {
  j = Json::object();
  j["access_token"] = opt(s.access_token);
  j["jwt"] = opt(s.jwt);
  j["method"] = s.method ? Json(std::string(json_name(*s.method))) : Json(nullptr);
  j["user"] = s.user ? Json(*s.user) : Json(nullptr);
  j["updated_at"] = s.updated_at ? Json(*s.updated_at) : Json(nullptr);
}

void from_json(const Json& j, SessionUser& u) {
  if (!j.is_object()) throw storage::JsonReadError("expected an object for `user`");
  SessionUser out;
  read_opt_text(j, "id", out.id);
  read_opt_text(j, "email", out.email);
  read_opt_text(j, "name", out.name);
  read_opt_text(j, "created_at", out.created_at);
  u = std::move(out);
}

void from_json(const Json& j, AuthSession& s) {
  if (!j.is_object()) throw storage::JsonReadError("expected an object");
  AuthSession out;
  read_opt_text(j, "access_token", out.access_token);
  read_opt_text(j, "jwt", out.jwt);
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) out.method = read_method(*it);
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) out.user = it->get<SessionUser>();
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    // Only a plain non-negative integer: no sign, fraction or exponent.
    if (!it->is_number_unsigned()) throw storage::JsonReadError("invalid type for `updated_at`");
    out.updated_at = it->get<uint64_t>();
  }
  s = std::move(out);
}

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("the system random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = text::hex_lower(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

Result<std::pair<std::string, std::string>> ensure_device_identity(storage::State& state) {
  bool made = false;
  if (!state.device_token) {
    state.device_token = TL_TRY(new_uuid_v4());
    made = true;
  }
  if (!state.user_id) {
    state.user_id = TL_TRY(new_uuid_v4());
    made = true;
  }
  if (made) TL_TRY(storage::save_state(state));
  return std::make_pair(*state.user_id, *state.device_token);
}

Result<std::string> sign_in(api::ApiClient& client, storage::State& state, AuthSession& session) {
  auto [user_id, device_token] = TL_TRY(ensure_device_identity(state));
  std::string token = TL_TRY(client.auth_anonymous(user_id, device_token));
  session.access_token = token;
  session.method = AuthMethod::Anonymous;
  if (!session.user) session.user = SessionUser{user_id, std::nullopt, std::nullopt, std::nullopt};
  session.updated_at = now_seconds();
  TL_TRY(storage::save_json_file(kSessionFile, session));
  return token;
}

AuthSession load_session() {
  AuthSession session = storage::load_json_file<AuthSession>(kSessionFile);
  if (session.jwt || session.access_token) return session;

  storage::State state = storage::load_state();
  if (!state.access_token && !state.jwt) return session;

  AuthSession migrated;
  migrated.access_token = state.access_token;
  migrated.jwt = state.jwt;
  if (state.user_id) migrated.user = SessionUser{state.user_id, std::nullopt, std::nullopt, std::nullopt};
  migrated.method = state.jwt ? AuthMethod::Google : AuthMethod::Anonymous;
  migrated.updated_at = now_seconds();
  state.access_token.reset();
  state.jwt.reset();
  // Both saves run; a failure of either leaves the migration to run again.
  (void)storage::save_json_file(kSessionFile, migrated);
  (void)storage::save_state(state);
  return migrated;
}

}  // namespace tarnlink::auth
