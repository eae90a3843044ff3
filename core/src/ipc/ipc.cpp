/*
 * The helper-directory protocol as small file operations on a folder the caller has already
 * opened. A request from the GUI is consumed by removing its file once it has been read. The
 * helper's own records are replaced whole, and status.json is built as ordered JSON from the
 * tunnel figures. Only export_config opens the directory itself and logs.
 */
#include "ipc/ipc.hpp"

#include <array>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "log/log.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/fs.hpp"

namespace tarnlink::ipc {

namespace {

spdlog::logger& lg() {
  static auto& l = log::logger("tarnlink_core::ipc");
  return l;
}

// Reads a file as UTF-8 text; anything that is not valid UTF-8 is a failure.
std::optional<std::string> read_text(const platform::Folder& dir, std::string_view name) {
  auto bytes = dir.read_file(name);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

Result<fs::path> ipc_dir() { return TL_TRY(platform::temp_dir()) / platform::path_from_utf8("tarnlink"); }

Result<platform::Folder> open_ipc_dir(platform::Folder::IfMissing if_missing) {
  return platform::Folder::open_below(TL_TRY(platform::temp_dir()), platform::path_from_utf8("tarnlink"), if_missing);
}

std::string fingerprint_config(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return text::hex_lower(std::span(digest.data(), 8));
}

Result<void> write_helper_alive(const platform::Folder& dir) {
  // The heartbeat is the wall-clock Unix second in decimal; 0 is written when unix_seconds gives
  // nothing.
  return dir.replace_file(kHelperAlive, fmt::format("{}", unix_seconds(SystemClock{}.wall()).value_or(0)));
}

Result<void> write_error_file(const platform::Folder& dir, std::string_view text) {
  return dir.replace_file(kErrorTxt, text);
}

std::string status_json(std::optional<uint64_t> unix_now, std::string_view interface_name,
                        const TunnelFigures& figures, std::string_view fingerprint, uint64_t generation) {
  nlohmann::ordered_json j;
  j["updated_unix"] = unix_now.value_or(0);
  j["interface"] = std::string(interface_name);
  if (figures.last_handshake) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*figures.last_handshake).count();
    // A negative age is clamped to 0 before the unsigned cast so it cannot wrap. With no handshake
    // the key is still written, as null, so the record always carries the same keys in the same
    // order.
    j["last_handshake_secs"] = static_cast<uint64_t>(secs < 0 ? 0 : secs);
  } else {
    j["last_handshake_secs"] = nullptr;
  }
  j["tx_bytes"] = figures.tx_bytes;
  j["rx_bytes"] = figures.rx_bytes;
  j["config_fingerprint"] = std::string(fingerprint);
  j["generation"] = generation;
  // Compact output (indent -1); invalid UTF-8 in the interface name or fingerprint is replaced
  // rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> write_status_json(const platform::Folder& dir, std::string_view interface_name, const TunnelFigures& figures,
                               std::string_view fingerprint, uint64_t generation) {
  auto body = status_json(unix_seconds(SystemClock{}.wall()), interface_name, figures, fingerprint, generation);
  auto r = dir.replace_file(kStatusJson, body);
  if (!r) return fail(Error::msg(r.error().message()));
  return {};
}

bool take_stop_request(const platform::Folder& dir) {
  // The request counts as taken even when removing the file fails.
  if (!dir.file_exists(kStop)) return false;
  (void)dir.remove_file(kStop);
  return true;
}

std::optional<std::string> take_tunnel_conf(const platform::Folder& dir) {
  auto text = read_text(dir, kTunnelConf);
  // The file is removed only after it has read as valid UTF-8; a file that is invalid or
  // unreadable is left in place and reported as absent.
  if (!text) return std::nullopt;
  (void)dir.remove_file(kTunnelConf);
  return text;
}

bool quit_requested(const platform::Folder& dir) { return dir.file_exists(kQuit); }

bool gui_alive_present(const platform::Folder& dir) { return dir.file_exists(kGuiAlive); }

bool gui_heartbeat_stale(const platform::Folder& dir) { return gui_heartbeat_stale_at(dir, SystemClock{}.wall()); }

bool gui_heartbeat_stale_at(const platform::Folder& dir, Duration now) {
  auto text = read_text(dir, kGuiAlive);
  if (!text) return true;
  auto trimmed = text::trim(*text);
  if (trimmed.empty()) return true;
  auto value = text::parse_u64_decimal(trimmed);
  if (!value) return true;
  auto secs = unix_seconds(now);
  // With no Unix reading of the clock, the heartbeat counts as fresh; an unreadable, empty or
  // non-numeric file instead counts as stale above.
  if (!secs) return false;
  // A heartbeat from the future counts as age 0. For example, with now 1000, a file saying 965 has
  // age 35 > 30 and is stale, while 970 gives age 30 and is not.
  uint64_t age = *secs > *value ? *secs - *value : 0;
  return age > 30;
}

Result<void> clear_ipc_files(const platform::Folder& dir) {
  // What a crash left at the temporary names of the files that are
  // replaced whole.
  for (auto name : {kStatusJson, kHelperAlive, kErrorTxt}) (void)dir.remove_file(platform::Folder::temporary_name(name));
  // Every name is tried in turn; only the last removal's result is returned.
  Result<void> last;
  for (auto name : {kStatusJson, kHelperAlive, kStop, kQuit, kTunnelConf, kErrorTxt}) {
    last = dir.remove_file(name);
  }
  return last;
}

void export_config(std::string_view text) {
  // An unset variable, or any value other than exactly "1", skips the export.
  if (platform::get_env("TARNLINK_EXPORT_CONF") != "1") return;
  constexpr std::string_view kExported = "exported.conf";
  // The text holds the private key: the file is made afresh for its owner
  // only and renamed into place, never written into whatever stood there
  // (a file another user made, or one a reader already holds open).
  Result<void> r;
  fs::path path;
  if (auto folder = open_ipc_dir(platform::Folder::IfMissing::Create)) {
    r = folder->replace_file(kExported, text, platform::Readers::OwnerOnly);
    path = folder->path() / platform::path_from_utf8(kExported);
  } else {
    r = fail(std::move(folder.error()));
  }
  if (r) {
    lg().info("exported provisioned config to {}", platform::path_to_utf8(path));
  } else {
    lg().warn("cannot export config: {}", r.error());
  }
}

}  // namespace tarnlink::ipc
