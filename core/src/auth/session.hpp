// The account session kept in session.json: the bearer tokens with which the
// program calls the provisioning API, how they were obtained, the account's
// user and when they were last updated. Also the device identity (kept in
// state.json) and the anonymous sign-in that turns it into a token.
//
// Functions return `Result<T>`, a chain of context over the API's or the
// file's cause; `load_session` never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/client.hpp"
#include "base/error.hpp"
#include "storage/json_file.hpp"
#include "storage/state.hpp"

namespace tarnlink::auth {

using storage::Json;

inline constexpr std::string_view kSessionFile = "session.json";

enum class AuthMethod { Anonymous, Apple, Google, Email };
// "anonymous", "apple", "google", "email".
std::string_view json_name(AuthMethod m);
std::string_view to_name(AuthMethod m);

struct SessionUser {
  std::optional<std::string> id;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> created_at;

  bool operator==(const SessionUser&) const = default;
};

struct AuthSession {
  std::optional<std::string> access_token;
  std::optional<std::string> jwt;
  std::optional<AuthMethod> method;
  std::optional<SessionUser> user;
  std::optional<uint64_t> updated_at;  // Unix seconds

  // The bearer token to use: the jwt, else the access token.
  const std::optional<std::string>& bearer() const { return jwt ? jwt : access_token; }
  bool operator==(const AuthSession&) const = default;
};

// All keys always written, absent values as null.
void to_json(Json& j, const AuthSession& s);
void to_json(Json& j, const SessionUser& u);
// Fails on a value that its field does not take.
Result<void> read_json(api::JsonReader& r, AuthSession& s);
// The record that the bytes of a session.json hold.
Result<AuthSession> parse_session(std::string_view bytes);

// A new random (version 4) UUID in its 36-character lower-case form.
Result<std::string> new_uuid_v4();

// Gives the state a device identity where it lacks one (saving it then) and
// answers (user_id, device_token).
Result<std::pair<std::string, std::string>> ensure_device_identity(storage::State& state);

// Signs in anonymously with the device identity, stores the new access
// token in the session and saves it; answers the token.
Result<std::string> sign_in(api::ApiClient& client, storage::State& state, AuthSession& session);

// Reads session.json; while it holds no token, moves the legacy credentials
// of state.json into it once. Never fails.
AuthSession load_session();

}  // namespace tarnlink::auth
