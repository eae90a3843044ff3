#include "storage/json_file.hpp"

#include "platform/fs.hpp"

namespace tarnlink::storage {

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_json_text(const std::filesystem::path& path, std::string_view text, bool owner_only) {
  return with_context(platform::write_file_atomic(path, text, owner_only), fmt::format("writing {}", platform::path_to_utf8(path)));
}

Result<void> create_config_dir(const std::filesystem::path& dir) { return platform::create_directories(dir); }

Result<std::string> read_file_bytes(const std::filesystem::path& path) { return platform::read_file(path); }

}  // namespace tarnlink::storage
