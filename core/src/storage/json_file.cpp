#include "storage/json_file.hpp"

#include <set>
#include <vector>

#include "platform/fs.hpp"

namespace tarnlink::storage {

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> parse_json_strict(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  // The library keeps the last of two equal keys; such files are refused.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == E::key && !seen.empty() && parsed.is_string()) {
      if (!seen.back().insert(parsed.get<std::string>()).second && duplicate.empty())
        duplicate = parsed.get<std::string>();
    }
    return true;
  };
  try {
    Json j = Json::parse(bytes.begin(), bytes.end(), callback, true, false);
    if (!duplicate.empty()) return failf("duplicate field `{}`", duplicate);
    return j;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }
}

Result<void> write_json_text(const std::filesystem::path& path, std::string_view text, bool owner_only) {
  return with_context(platform::write_file_atomic(path, text, owner_only), fmt::format("writing {}", path.string()));
}

Result<void> create_config_dir(const std::filesystem::path& dir) { return platform::create_directories(dir); }

Result<std::string> read_file_bytes(const std::filesystem::path& path) { return platform::read_file(path); }

}  // namespace tarnlink::storage
