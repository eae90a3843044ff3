#include "ipc/ipc.hpp"

#include <array>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "log/log.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace tarnlink::ipc {

namespace {

spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_core::ipc");
  return l;
}

fs::path join(const fs::path& dir, std::string_view name) { return dir / platform::path_from_utf8(name); }

// Reads a file as UTF-8 text; anything that is not valid UTF-8 is a failure.
std::optional<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

fs::path ipc_dir() { return platform::temp_dir() / "tarnlink"; }

std::string fingerprint_config(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::span(digest.data(), 8));
}

Result<void> write_helper_alive(const fs::path& dir) {
  return platform::write_file(join(dir, kHelperAlive), fmt::format("{}", platform::unix_seconds_now().value_or(0)));
}

Result<void> write_error_file(const fs::path& dir, std::string_view text) {
  return platform::write_file(join(dir, kErrorTxt), text);
}

std::string status_json(std::optional<uint64_t> unix_now, std::string_view interface_name,
                        const TunnelFigures& figures, std::string_view fingerprint, uint64_t generation) {
  nlohmann::ordered_json j;
  j["updated_unix"] = unix_now.value_or(0);
  j["interface"] = std::string(interface_name);
  if (figures.last_handshake) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*figures.last_handshake).count();
    j["last_handshake_secs"] = static_cast<uint64_t>(secs < 0 ? 0 : secs);
  } else {
    j["last_handshake_secs"] = nullptr;
  }
  j["tx_bytes"] = figures.tx_bytes;
  j["rx_bytes"] = figures.rx_bytes;
  j["config_fingerprint"] = std::string(fingerprint);
  j["generation"] = generation;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_status_json(const fs::path& dir, std::string_view interface_name, const TunnelFigures& figures,
                               std::string_view fingerprint, uint64_t generation) {
  auto body = status_json(platform::unix_seconds_now(), interface_name, figures, fingerprint, generation);
  auto r = platform::write_file(join(dir, kStatusJson), body);
  if (!r) return fail(Error::msg(r.error().message()));
  return {};
}

bool take_stop_request(const fs::path& dir) {
  auto path = join(dir, kStop);
  if (!platform::file_exists(path)) return false;
  (void)platform::remove_file(path);
  return true;
}

std::optional<std::string> take_tunnel_conf(const fs::path& dir) {
  auto path = join(dir, kTunnelConf);
  auto text = read_text(path);
  if (!text) return std::nullopt;
  (void)platform::remove_file(path);
  return text;
}

bool quit_requested(const fs::path& dir) { return platform::file_exists(join(dir, kQuit)); }

bool gui_alive_present(const fs::path& dir) { return platform::file_exists(join(dir, kGuiAlive)); }

bool gui_heartbeat_stale(const fs::path& dir) { return gui_heartbeat_stale_at(dir, platform::wall_now()); }

bool gui_heartbeat_stale_at(const fs::path& dir, platform::WallClock::time_point now) {
  auto text = read_text(join(dir, kGuiAlive));
  if (!text) return true;
  auto trimmed = text::trim(*text);
  if (trimmed.empty()) return true;
  auto value = text::parse_u64_decimal(trimmed);
  if (!value) return true;
  auto secs = platform::unix_seconds(now);
  if (!secs) return false;
  uint64_t age = *secs > *value ? *secs - *value : 0;
  return age > 30;
}

Result<void> clear_ipc_files(const fs::path& dir) {
  Result<void> last;
  for (auto name : {kStatusJson, kHelperAlive, kStop, kQuit, kTunnelConf, kErrorTxt}) {
    last = platform::remove_file(join(dir, name));
  }
  return last;
}

void export_config(std::string_view text) {
  if (platform::get_env("TARNLINK_EXPORT_CONF") != "1") return;
  auto dir = ipc_dir();
  (void)platform::create_directories(dir);
  auto path = dir / "exported.conf";
  if (auto r = platform::write_file(path, text)) {
    lg().info("exported provisioned config to {}", platform::path_to_utf8(path));
  } else {
    lg().warn("cannot export config: {}", r.error());
  }
}

}  // namespace tarnlink::ipc
