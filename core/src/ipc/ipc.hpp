// The helper-directory files shared with the desktop GUI: heartbeats in both
// directions, stop and quit requests, new configurations, the status record
// and the error text; plus the configuration fingerprint, the optional export
// of a configuration text and the fallback directory.
//
// Every operation takes the helper directory, opened once by the caller, and
// reaches the file relative to it. None of them logs, except
// `export_config`. `clear_ipc_files` also removes what a crash left at the
// temporary names of the files written whole (`Folder::temporary_name`).
//
// Writes return `Result<void>`; the readers of the GUI's files answer `bool`
// or `std::optional` and take a file they cannot read as absent. On Linux a
// file of another user's counts only when that user owns the folder (see
// platform::Folder): in a shared folder another user's `quit` or
// `tunnel.conf` is not the GUI's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace tarnlink::ipc {

namespace fs = std::filesystem;

inline constexpr std::string_view kTunnelConf = "tunnel.conf";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kGuiAlive = "gui.alive";
inline constexpr std::string_view kHelperLog = "helper.log";
inline constexpr std::string_view kHelperAlive = "helper.alive";
inline constexpr std::string_view kStatusJson = "status.json";
inline constexpr std::string_view kErrorTxt = "error.txt";

// What status.json shows of the running tunnel: its byte counts and the age
// of its last handshake, if any.
struct TunnelFigures {
  uint64_t tx_bytes = 0;
  uint64_t rx_bytes = 0;
  std::optional<std::chrono::nanoseconds> last_handshake;
};

// The fallback directory: the temporary folder joined with "tarnlink"; fails
// where the system names no temporary folder.
Result<fs::path> ipc_dir();
// Opens it from the temporary folder (see platform::Folder); with
// IfMissing::Create it is made when missing.
Result<platform::Folder> open_ipc_dir(platform::Folder::IfMissing if_missing);
// The first 8 bytes of the SHA-256 of the text, as 16 lower-case hex digits.
std::string fingerprint_config(std::string_view text);

Result<void> write_helper_alive(const platform::Folder& dir);
Result<void> write_error_file(const platform::Folder& dir, std::string_view text);
// The compact HelperStatus record, as written to status.json.
std::string status_json(std::optional<uint64_t> unix_now, std::string_view interface_name,
                        const TunnelFigures& figures, std::string_view fingerprint, uint64_t generation);
Result<void> write_status_json(const platform::Folder& dir, std::string_view interface_name, const TunnelFigures& figures,
                               std::string_view fingerprint, uint64_t generation);
bool take_stop_request(const platform::Folder& dir);
std::optional<std::string> take_tunnel_conf(const platform::Folder& dir);
bool quit_requested(const platform::Folder& dir);
bool gui_alive_present(const platform::Folder& dir);
bool gui_heartbeat_stale(const platform::Folder& dir);
// The staleness test against a given wall-clock reading (`Clock::wall()`).
bool gui_heartbeat_stale_at(const platform::Folder& dir, Duration now);
Result<void> clear_ipc_files(const platform::Folder& dir);
// Writes the text to exported.conf in ipc_dir when TARNLINK_EXPORT_CONF is
// "1"; the file is replaced whole and only its owner may read it.
void export_config(std::string_view text);

}  // namespace tarnlink::ipc
