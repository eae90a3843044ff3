// Helpers shared by the network configuration tests: a private temporary
// home (so the configuration directory and its journal belong to the test)
// and the recording stand-in for route, netsh and powershell first on PATH.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.hpp"

namespace tarnlink::testing {

// Sets environment variables for its lifetime and restores them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using Words = std::vector<std::string>;

class StandIn {
 public:
  StandIn();

  // Rules of the stand-in (see standin.py); replaces earlier rules.
  void set_rules(const nlohmann::json& rules);
  // Every call since the last clear, in order.
  std::vector<Words> calls() const;
  void clear_calls();
  // Routes and NRPT rules: what a rollback must restore.
  nlohmann::json net_state() const;
  // The whole state, adapter DNS servers included.
  nlohmann::json full_state() const;
  void set_state(const nlohmann::json& state);

  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config_dir() const { return home() / ".config" / "tarnlink" / "tarnlink" / "config"; }
  std::filesystem::path journal() const { return config_dir() / "netstate.json"; }
  std::filesystem::path root() const { return dir_.path(); }
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_{"netconfig"};
  EnvGuard env_;
};

}  // namespace tarnlink::testing

namespace tarnlink::testing {

// Collects the records of the network configuration's loggers as
// "<level> <message>" lines while it lives.
class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines that start with the level and contain the text.
  size_t count(std::string_view level, std::string_view text) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tarnlink::testing
