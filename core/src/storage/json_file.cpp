/*
 * Implements the pretty-JSON formatter and the two raw file operations that the templated save and
 * load build on, both reaching the configuration directory through config_dir.
 */
#include "storage/json_file.hpp"

namespace tarnlink::storage {

std::string to_pretty_json(const Json& value) {
  // Invalid UTF-8 in a string is replaced rather than thrown, and ensure_ascii is false.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> store_config_text(std::string_view name, std::string_view text) {
  // The path serves only the error context; failing to name the directory returns before it is
  // opened.
  auto path = TL_TRY(config_dir()) / platform::path_from_utf8(name);
  auto folder = TL_TRY(open_config_dir());
  return with_context(folder.replace_file(name, text, platform::Readers::OwnerOnly),
                      fmt::format("writing {}", platform::path_to_utf8(path)));
}

std::optional<std::string> read_config_bytes(std::string_view name) {
  auto folder = find_config_dir();
  // Failing to locate the directory and the directory being absent both give none.
  if (!folder || !*folder) return std::nullopt;
  auto bytes = (*folder)->read_file(name);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace tarnlink::storage
