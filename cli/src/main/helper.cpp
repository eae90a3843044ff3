/*
 * Runs the helper: a loop that applies tunnel configurations handed over through files in one
 * folder and reports the tunnel's state back there. run_helper_with reads and deletes the initial
 * config, starts a heartbeat thread that keeps marking the helper alive, cleans up leftover
 * network state, and then polls the folder every pass_period for quit, stop and new-config
 * requests. HelperState carries the active tunnel, the fingerprint and generation of the config
 * that raised it, and when status was last written; apply_helper_config and publish_status both
 * change it. HelperHooks lets the connect and cleanup steps and the console handler be replaced.
 */
#include "main/helper.hpp"

#include "main/cli_log.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "ipc/ipc.hpp"
#include "main/console_stop.hpp"
#include "main/dispatch.hpp"
#include "netconfig/netconfig.hpp"
#include "platform/console.hpp"
#include "platform/fs.hpp"
#include "platform/thread.hpp"

namespace tarnlink::cli {

namespace {

using namespace std::chrono_literals;

// fingerprint is empty whenever no config is in force; generation counts successful tunnel starts
// and is never reset.
struct HelperState {
  std::optional<tunnel::Tunnel> tunnel;
  std::string fingerprint;
  uint64_t generation = 0;
  std::optional<Duration> last_status;  // a monotonic reading
  // The config read at start-up, consumed by the first pass before any request file.
  std::optional<std::string> pending;
  // Read once at start, so only a GUI present then is watched for a stale heartbeat.
  bool gui_present = false;
};

void stop_active(HelperState& state) {
  if (state.tunnel) {
    tunnel::stop_tunnel(std::move(*state.tunnel));
    // Resetting after the move leaves no moved-from tunnel in the optional, so a second call does
    // nothing.
    state.tunnel.reset();
  }
}

void apply_helper_config(HelperState& state, const HelperHooks& hooks, const platform::Folder& dir,
                         const std::string& text) {
  // The text is exported before the old tunnel stops and whether or not the new one comes up.
  ipc::export_config(text);
  if (state.tunnel) {
    lg().info("helper: replacing the active tunnel with the newly requested server");
    // The old tunnel is torn down before connecting, so two never run at once; if the new one then
    // fails, none runs.
    stop_active(state);
  }
  auto t = hooks.connect(text);
  if (t) {
    lg().info("helper: {} tunnel up on {}", tunnel::display_name(t->kind()), t->interface_name());
    state.tunnel.emplace(std::move(*t));
    state.fingerprint = ipc::fingerprint_config(text);
    // The generation rises only on success, so a status reader can tell a fresh start of the same
    // config, whose fingerprint is unchanged.
    state.generation += 1;
    lg().info("helper: tunnel up on {} (config {}, generation {})", state.tunnel->interface_name(), state.fingerprint,
              state.generation);
  } else {
    // On failure the error chain also goes to the error file; a failed write of it is ignored.
    state.fingerprint.clear();
    lg().error("helper: cannot apply config: {:#}", t.error());
    (void)ipc::write_error_file(dir, t.error().chain());
  }
}

void publish_status(HelperState& state, const platform::Folder& dir) {
  if (state.tunnel) {
    // A tunnel that reported an error is torn down here, so the status written below shows no
    // interface.
    if (auto err = state.tunnel->last_error()) {
      lg().error("helper: the tunnel failed: {}", *err);
      (void)ipc::write_error_file(dir, *err);
      stop_active(state);
      state.fingerprint.clear();
    }
  }
  std::string iface;
  ipc::TunnelFigures figures;
  // Without a tunnel the status carries an empty interface name and default figures.
  if (state.tunnel) {
    iface = state.tunnel->interface_name();
    auto stats = state.tunnel->stats();
    figures = {stats.tx_bytes, stats.rx_bytes, stats.last_handshake};
  }
  if (auto r = ipc::write_status_json(dir, iface, figures, state.fingerprint, state.generation); !r) {
    lg().warn("helper: cannot write status: {}", r.error());
  }
  // Stamped even when the write failed, so a failing write is retried at most every 500 ms rather
  // than on every pass.
  state.last_status = SystemClock{}.monotonic();
}

}  // namespace

HelperHooks default_helper_hooks() {
  HelperHooks h;
  h.connect = [](std::string_view text) { return tunnel::connect_tunnel(text, std::nullopt); };
  h.restore_leftovers = [] { return netconfig::restore_leftovers(); };
  return h;
}

void heartbeat_loop(const platform::Folder& dir, const StopFlag& stop) {
  if (stop.is_set()) return;
  for (;;) {
    (void)ipc::write_helper_alive(dir);
    // Five 100 ms sleeps between writes: the marker is refreshed about every 500 ms, and a stop is
    // seen within about 100 ms.
    for (int i = 0; i < 5; ++i) {
      if (stop.is_set()) return;
      platform::sleep_for(100ms);
    }
    if (stop.is_set()) return;
  }
}

Result<void> run_helper(const std::string& config_path, const Result<platform::Folder>& folder) {
  return run_helper_with(config_path, folder, default_helper_hooks());
}

Result<void> run_helper_with(const std::string& config_path, HelperHooks hooks) {
  // The folder is opened by treating the config path as word 1 of a helper command, as main does.
  return run_helper_with(config_path, open_helper_folder({"helper", config_path}), std::move(hooks));
}

Result<void> run_helper_with(const std::string& config_path, const Result<platform::Folder>& folder,
                             HelperHooks hooks) {
  const std::filesystem::path config_file = platform::path_from_utf8(config_path);
  auto dir_opt = parent_directory(config_file);
  // A root or empty path is refused; a bare file name passes with the empty path, the current
  // directory.
  if (!dir_opt) return fail("helper config path has no parent directory");
  // The folder was opened once, and every file of it is reached relative
  // to that: the helper often runs elevated, and the folder is the user's.
  if (!folder) {
    // The folder error is wrapped so the message names both the folder and the config being read.
    return fail(Error(folder.error())
                    .context(fmt::format("opening the helper folder {}", platform::path_to_utf8(*dir_opt)))
                    .context(fmt::format("reading {}", config_path)));
  }
  const platform::Folder& dir = *folder;
  const std::string config_name = platform::path_to_utf8(config_file.filename());

  (void)ipc::write_helper_alive(dir);

  StopFlag heartbeat_stop;
  // The thread holds its own copy of the flag, which the guard and the end of this function set.
  auto heartbeat = platform::Thread::start("", [&dir, heartbeat_stop] { heartbeat_loop(dir, heartbeat_stop); });
  if (!heartbeat) return fail(std::move(heartbeat.error()).context("starting the heartbeat thread"));
  // Whatever way this function is left, the heartbeat ends before its handle.
  struct HeartbeatGuard {
    StopFlag flag;
    platform::Thread& thread;
    ~HeartbeatGuard() {
      flag.set();
      thread.join();
    }
  } guard{heartbeat_stop, *heartbeat};

  auto bytes = dir.read_file(config_name);
  // Invalid UTF-8 becomes an error here so that it gets the same "reading" context as a failed
  // read.
  if (bytes && !text::is_valid_utf8(*bytes)) bytes = fail("stream did not contain valid UTF-8");
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading {}", config_path)));
  (void)dir.remove_file(config_name);

  // A cleanup failure is only a warning; the helper still goes on to apply the config.
  if (auto restored = hooks.restore_leftovers(); !restored) {
    lg().warn("helper: leftover-state cleanup failed: {:#}", restored.error());
  } else if (*restored) {
    lg().info("helper: restored leftover network state from a previous run");
  }

  HelperState state;
  state.gui_present = ipc::gui_alive_present(dir);
  // The loop condition and the console handler, when installed, both work on this copy of the
  // hook's flag.
  StopFlag console_stop = hooks.console_stop;
  if (hooks.install_console_handler) install_console_stop_or_warn(console_stop);
  state.pending = std::move(*bytes);

  while (!console_stop.is_set()) {
    // Checks run in order each pass: quit, stale GUI, stop request, then a config to apply.
    if (ipc::quit_requested(dir)) break;
    if (state.gui_present && ipc::gui_heartbeat_stale(dir)) {
      lg().warn("helper: no GUI heartbeat for a while \u2014 shutting down");
      break;
    }
    if (ipc::take_stop_request(dir)) {
      if (state.tunnel) {
        lg().info("helper: disconnect requested \u2014 tearing the tunnel down");
        stop_active(state);
      }
      state.fingerprint.clear();
      // Clearing last_status makes status due on this very pass, so the teardown shows at once.
      state.last_status.reset();
    }
    std::optional<std::string> next;
    // The start-up config goes first; a request file already waiting is taken on the next pass.
    if (state.pending) {
      next = std::move(state.pending);
      state.pending.reset();
    } else {
      next = ipc::take_tunnel_conf(dir);
    }
    bool status_due = true;
    if (next) {
      apply_helper_config(state, hooks, dir, *next);
    } else if (state.last_status && SystemClock{}.monotonic() - *state.last_status < 500ms) {
      status_due = false;
    }
    if (status_due) publish_status(state, dir);
    if (hooks.on_pass) hooks.on_pass();
    platform::sleep_for(hooks.pass_period);
  }

  lg().info("helper: stopping");
  // The heartbeat ends before teardown starts; the guard's set and join run again on the way out.
  heartbeat_stop.set();
  heartbeat->join();
  stop_active(state);
  (void)ipc::clear_ipc_files(dir);
  // The network state is rolled back: a close or shut-down of the console
  // may now end the process.
  platform::console_stop_finished();
  return {};
}

}  // namespace tarnlink::cli
