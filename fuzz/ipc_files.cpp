// The control files the desktop GUI writes into the helper directory, with
// any content: the heartbeat (gui.alive) and a new configuration
// (tunnel.conf). The input is the heartbeat's text, then the
// configuration's.
#include <chrono>
#include <filesystem>
#include <optional>

#include "fuzz_dirs.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "ipc/ipc.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ipc = tarnlink::ipc;

namespace {
std::filesystem::path dir;
// The helper directory as the helper holds it open.
std::optional<tarnlink::platform::Folder> folder;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  dir = tarnlink::fuzz::scratch_dir() / "helper";
  std::filesystem::create_directories(dir);
  auto opened = tarnlink::platform::Folder::open(dir);
  FUZZ_CHECK(opened.has_value(), "scratch folder");
  folder.emplace(std::move(*opened));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarnlink::fuzz::Parts parts(data, size);
  const auto heartbeat = tarnlink::fuzz::as_text(parts.piece());
  const auto conf = tarnlink::fuzz::as_text(parts.rest());
  FUZZ_CHECK(tarnlink::platform::write_file(dir / std::string(ipc::kGuiAlive), heartbeat).has_value(), "scratch write");
  FUZZ_CHECK(tarnlink::platform::write_file(dir / std::string(ipc::kTunnelConf), conf).has_value(), "scratch write");

  const tarnlink::Duration now = std::chrono::seconds(1'800'000'000);
  (void)ipc::gui_heartbeat_stale_at(*folder, now);
  (void)ipc::gui_heartbeat_stale_at(*folder, tarnlink::Duration{});
  if (auto text = ipc::take_tunnel_conf(*folder)) {
    FUZZ_CHECK(*text == conf, "the configuration is taken as written");
    FUZZ_CHECK(ipc::fingerprint_config(*text).size() == 16, "a fingerprint is 16 hex digits");
    FUZZ_CHECK(!tarnlink::platform::file_exists(dir / std::string(ipc::kTunnelConf)), "a taken configuration is removed");
  }
  return 0;
}
