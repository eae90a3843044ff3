// The foreground runner's warnings when the console control handler is only
// half installed: the hidden window that learns of log-off and shut-down
// cannot be made while Ctrl-C still works.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "log/log.hpp"
#include "main/provisioning.hpp"
#include "platform/fs.hpp"
#include "support/session_end_window.hpp"

namespace tarnlink::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Up at once; asks the runner to stop on its first poll.
class StoppingTunnel : public tunnel::TunnelImpl {
 public:
  // stop_ is a copy of the runner's hooks.stop; the test relies on the copies sharing one flag, so
  // setting it here stops the runner.
  explicit StoppingTunnel(StopFlag stop) : stop_(std::move(stop)) {}
  tunnel::TunnelKind kind() const override { return tunnel::TunnelKind::WireGuard; }
  const std::string& interface_name() const override { return name_; }
  // last_error is const but sets the flag, so the runner's first poll of it ends the run. nullopt
  // means no tunnel error is reported.
  std::optional<std::string> last_error() const override {
    stop_.set();
    return std::nullopt;
  }
  bool is_healthy() const override { return true; }
  tunnel::TunnelStats stats() const override { return {}; }
  void stop() override {}

 private:
  StopFlag stop_;
  std::string name_ = "tl0";
};

TEST(ConsoleStopWarning, AWindowThatCannotBeMadeIsNotAMissingCtrlCHandler) {
  // If the window already exists, refusing to make windows would change nothing, so the test
  // cannot run.
  if (tarnlink::testing::session_end_window() != nullptr) GTEST_SKIP() << "this process has made its window already";
  auto log_path = std::filesystem::temp_directory_path() /
                  ("tarnlink-console-stop-" + std::to_string(::GetCurrentProcessId()) + ".log");
  auto file = platform::OutputFile::create_truncate(log_path);
  ASSERT_TRUE(file) << file.error().chain();
  // Logs at info, without colour, to a per-process file, so warnings can be matched as plain text
  // afterwards.
  log::init(log::Filter::parse("info"), log::Style::Never, std::move(*file));

  ForegroundHooks hooks;
  // A 1 ms poll period makes the first poll, and so the stop, come almost at once.
  hooks.poll_period = 1ms;
  StopFlag stop = hooks.stop;
  // connect ignores its config, secret and flag and always hands back the stopping tunnel.
  hooks.connect = [stop](std::string_view, std::optional<crypto::SecretString>, bool) -> Result<tunnel::Tunnel> {
    return tunnel::Tunnel(std::make_unique<StoppingTunnel>(stop));
  };
  hooks.print = [](std::string_view) {};
  {
    // While refused is alive, making the hidden window fails, yet the run must still succeed.
    tarnlink::testing::WindowsRefused refused;
    ASSERT_TRUE(refused.active());
    auto r = run_foreground_with("cfg", std::nullopt, false, std::move(hooks));
    EXPECT_TRUE(r) << r.error().chain();
  }
  // Logging is switched back to no file before the file is read and removed.
  log::init(log::Filter::parse("info"), log::Style::Never, std::nullopt);
  auto logged = platform::read_file(log_path);
  std::filesystem::remove(log_path);
  ASSERT_TRUE(logged) << logged.error().chain();
  EXPECT_THAT(*logged,
              HasSubstr("WARN  tarnlink_cli] cannot watch for log-off and shut-down: creating the hidden window: "));
  EXPECT_THAT(*logged, Not(HasSubstr("Ctrl-C")));
}

}  // namespace
}  // namespace tarnlink::cli
