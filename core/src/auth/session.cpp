/*
 * Reads and writes the program's sign-in session, makes the device's random identity, signs in
 * anonymously and loads the stored session. Tokens still kept in the state file are moved into the
 * session file on load. Reading uses the same table-driven `read_record` as the API records, with
 * every field optional and null meaning absent; writing puts every key, with null for absent.
 * `sign_in` runs `ensure_device_identity` first, so the ids sent are the ones kept in the state.
 */
#include "auth/session.hpp"

#include <openssl/rand.h>

#include <array>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace tarnlink::auth {

namespace {

// One table serves both directions: `method_named` for reading and `json_name` for writing.
constexpr std::pair<AuthMethod, std::string_view> kMethods[] = {
    {AuthMethod::Anonymous, "anonymous"},
    {AuthMethod::Apple, "apple"},
    {AuthMethod::Google, "google"},
    {AuthMethod::Email, "email"},
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The match is exact and case-sensitive, so "Apple" is an unknown variant.
std::optional<AuthMethod> method_named(std::string_view name) {
  for (const auto& [m, n] : kMethods) {
    if (n == name) return m;
  }
  return std::nullopt;
}

// A method is its name as a string, or an object whose one key is the name
// with a null value.
Result<AuthMethod> read_method(api::JsonReader& r) {
  std::optional<AuthMethod> m;
  // The object form looks like {"apple": null}; otherwise the method must be the string form
  // "apple".
  if (TL_TRY(r.peek_kind()) == api::JsonReader::Kind::Object) {
    TL_TRY(r.begin_object("enum AuthMethod"));
    auto name = TL_TRY(r.next_key());
    // An empty object `{}` fails here.
    if (!name) return fail(r.error_here("invalid value: empty map, expected enum AuthMethod"));
    m = method_named(*name);
    if (!m) return fail(r.error_here(fmt::format("unknown variant `{}`", *name)));
    // A non-null value, such as {"apple": 1}, fails; `invalid_type` reads that value to name it.
    if (!TL_TRY(r.take_null())) return fail(r.invalid_type("unit variant"));
    // A second key fails. When `next_key` answers none, it has consumed the closing brace, leaving
    // the reader after the object.
    if (TL_TRY(r.next_key()))
      return fail(r.error_here("invalid value: map with more than one key, expected enum AuthMethod"));
    return *m;
  }
  std::string name = TL_TRY(r.read_string("enum AuthMethod"));
  m = method_named(name);
  if (!m) return fail(r.error_here(fmt::format("unknown variant `{}`", name)));
  return *m;
}

constexpr api::FieldReader<SessionUser> kUserFields[] = {
    {"id", "", false, api::opt_text<&SessionUser::id>},
    {"email", "", false, api::opt_text<&SessionUser::email>},
    {"name", "", false, api::opt_text<&SessionUser::name>},
    {"created_at", "", false, api::opt_text<&SessionUser::created_at>},
};

Result<SessionUser> read_user(api::JsonReader& r) {
  return api::read_record<SessionUser>(r, "struct SessionUser", kUserFields);
}

// A non-negative integer without fraction or exponent.
Result<std::uint64_t> read_updated_at(api::JsonReader& r) { return r.read_u64(); }

// The field reader of a member that null leaves empty and `Read` fills
// otherwise.
template <auto Member, auto Read>
Result<void> nullable(api::JsonReader& r, AuthSession& out) {
  // A null clears the member rather than calling `Read`, since `read_method`, `read_user` and
  // `read_u64` each reject a null.
  if (TL_TRY(r.take_null())) {
    (out.*Member).reset();
  } else {
    out.*Member = TL_TRY(Read(r));
  }
  return {};
}

// `updated_at` must be a non-negative integer; a fraction or exponent fails through `read_u64`.
constexpr api::FieldReader<AuthSession> kSessionFields[] = {
    {"access_token", "", false, api::opt_text<&AuthSession::access_token>},
    {"jwt", "", false, api::opt_text<&AuthSession::jwt>},
    {"method", "", false, nullable<&AuthSession::method, read_method>},
    {"user", "", false, nullable<&AuthSession::user, read_user>},
    {"updated_at", "", false, nullable<&AuthSession::updated_at, read_updated_at>},
};

// The optional result is stored in `updated_at` as it is.
std::optional<uint64_t> now_seconds() { return unix_seconds(SystemClock{}.wall()); }

}  // namespace

std::string_view json_name(AuthMethod m) {
  for (const auto& [k, n] : kMethods) {
    if (k == m) return n;
  }
  // Reached only for a value that is not in `kMethods`.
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
  // The method is written in its string form, the second form `read_method` accepts.
  j["method"] = s.method ? Json(std::string(json_name(*s.method))) : Json(nullptr);
  j["user"] = s.user ? Json(*s.user) : Json(nullptr);
  j["updated_at"] = s.updated_at ? Json(*s.updated_at) : Json(nullptr);
}

Result<void> read_json(api::JsonReader& r, AuthSession& s) {
  // The whole session is replaced, so a field missing from the text ends empty rather than keeping
  // its earlier value.
  s = TL_TRY(api::read_record<AuthSession>(r, "struct AuthSession", kSessionFields));
  return {};
}

Result<AuthSession> parse_session(std::string_view bytes) { return storage::parse_stored<AuthSession>(bytes); }

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  // `RAND_bytes` answers 1 only on success.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail("the system random source failed");
  // The high nibble of byte 6 becomes 4, and the top two bits of byte 8 become 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The 16 bytes give 32 hex digits, grouped 8-4-4-4-12.
  std::string hex = text::hex_lower(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

Result<std::pair<std::string, std::string>> ensure_device_identity(storage::State& state) {
  bool made = false;
  // Only a missing id is made, and an existing one is kept. The state is saved only when an id was
  // made, so an unchanged state is not rewritten.
  if (!state.device_token) {
    state.device_token = TL_TRY(new_uuid_v4());
    made = true;
  }
  if (!state.user_id) {
    state.user_id = TL_TRY(new_uuid_v4());
    made = true;
  }
  // If the save fails, the error is returned instead of the ids.
  if (made) TL_TRY(storage::save_state(state));
  return std::make_pair(*state.user_id, *state.device_token);
}

Result<std::string> sign_in(api::ApiClient& client, storage::State& state, AuthSession& session) {
  auto [user_id, device_token] = TL_TRY(ensure_device_identity(state));
  std::string token = TL_TRY(client.auth_anonymous(user_id, device_token));
  session.access_token = token;
  session.method = AuthMethod::Anonymous;
  // An existing user is kept, so a fuller user record is not replaced by a bare id.
  if (!session.user) session.user = SessionUser{user_id, std::nullopt, std::nullopt, std::nullopt};
  session.updated_at = now_seconds();
  // The session is saved before the token is returned; if the save fails, the error is returned,
  // though `session` in memory already holds the token.
  TL_TRY(storage::save_json_file(kSessionFile, session));
  return token;
}

AuthSession load_session() {
  AuthSession session = storage::load_json_file<AuthSession>(kSessionFile);
  // A session file holding either token wins, and the state is not consulted.
  if (session.jwt || session.access_token) return session;

  storage::State state = storage::load_state();
  if (!state.access_token && !state.jwt) return session;

  AuthSession migrated;
  migrated.access_token = state.access_token;
  migrated.jwt = state.jwt;
  if (state.user_id) migrated.user = SessionUser{state.user_id, std::nullopt, std::nullopt, std::nullopt};
  // A state holding a `jwt` is taken as a Google sign-in; otherwise the method is anonymous.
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
