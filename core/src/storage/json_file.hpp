// Stored JSON files in the configuration directory.
//
// Files are written as pretty JSON: keys in the record's field order, two
// blanks of indentation per level, non-ASCII text as plain UTF-8, and no line
// break after the final "}". They are written to a temporary file in the
// same folder that is then renamed over the old one, so a crash leaves
// either the old or the new file, and only the owner may read them. The
// directory is reached as a `platform::Folder` (config_dir.hpp).
//
// Reading is strict: one JSON value followed by nothing but JSON white
// space, no byte-order mark. A record is read straight from the file's bytes
// by the pull reader of `api/json_reader.hpp` (which bounds the nesting
// depth before it descends), so a stored value is never turned back into
// text to be read again. A record type takes part through two functions
// found by argument-dependent lookup:
//   void to_json(nlohmann::ordered_json&, const T&);
//   Result<void> read_json(api::JsonReader&, T&);
// where read_json fails on a value of the wrong type; T must be
// default-constructible.
//
// Writing returns `Result<void>` under the file's path; loading never fails
// and gives the record's default instead.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/json_reader.hpp"
#include "base/error.hpp"
#include "platform/fs.hpp"
#include "storage/config_dir.hpp"

namespace tarnlink::storage {

using Json = nlohmann::ordered_json;

// Pretty text with a two-blank indent and no trailing line break.
std::string to_pretty_json(const Json& value);

// Reads the stored record that `bytes` hold by the strict rules above.
template <typename T>
Result<T> parse_stored(std::string_view bytes) {
  api::JsonReader r(bytes);
  T out{};
  TL_TRY(read_json(r, out));
  TL_TRY(r.finish());
  return out;
}

// Stores the text as the file `name` of the configuration directory,
// creating the directory when needed; the file is replaced whole and only
// its owner may read it. Errors come under "writing {}" (full path), except
// those of finding or creating the directory.
Result<void> store_config_text(std::string_view name, std::string_view text);
// The bytes of the file `name` in the configuration directory; none when
// the directory or the file cannot be had.
std::optional<std::string> read_config_bytes(std::string_view name);

// Stores `record` as `name` in the configuration directory. Files hold
// account data, so they are owner-only.
template <typename T>
Result<void> save_json_file(std::string_view name, const T& record) {
  Json j = record;
  return store_config_text(name, to_pretty_json(j));
}

// Reads the record stored as `name` in the configuration directory, or T's
// default when the file is missing, unreadable or not a valid record. Never
// fails.
template <typename T>
T load_json_file(std::string_view name) {
  auto bytes = read_config_bytes(name);
  if (!bytes) return T{};
  auto record = parse_stored<T>(*bytes);
  if (!record) return T{};
  return std::move(*record);
}

}  // namespace tarnlink::storage
