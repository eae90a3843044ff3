/*
 * Implements the test helpers: EnvGuard, StandIn's private home and recorded calls, and
 * LogCapture. StandIn links netsh, route and powershell in its bin folder to one Python script and
 * puts that folder first on PATH. The script's calls file and state.json are read back through
 * calls() and full_state(). LogCapture adds one shared sink to two loggers and takes it off again
 * when destroyed.
 */
#include "netconfig_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarnlink::testing {

namespace fs = std::filesystem;

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set of a name saves its old value, so repeated sets still restore what was
  // there before the guard.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

namespace {
// A missing file yields an empty string, which callers read as no calls or as the default state.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

StandIn::StandIn() {
  fs::create_directories(dir_.path() / "bin");
  fs::create_directories(dir_.path() / "state");
  fs::create_directories(home());
  const fs::path script = fs::path(TARNLINK_TEST_DATA) / "netconfig" / "standin.py";
  for (const char* name : {"netsh", "route", "powershell"}) fs::create_symlink(script, dir_.path() / "bin" / name);
  const char* path = std::getenv("PATH");
  // Falls back to /usr/bin:/bin when PATH is unset.
  env_.set("PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("HOME", home().string());
  env_.set("XDG_CONFIG_HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  env_.set("TARNLINK_NO_KILL_SWITCH", std::nullopt);
  env_.set("TL_STANDIN_DIR", (dir_.path() / "state").string());
}

void StandIn::set_rules(const nlohmann::json& rules) { std::ofstream(dir_.path() / "state" / "rules.json") << rules.dump(); }

std::vector<Words> StandIn::calls() const {
  std::vector<Words> out;
  std::istringstream in(slurp(dir_.path() / "state" / "calls"));
  // Each line holds one JSON array of words; blank lines are skipped.
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line).get<Words>());
  return out;
}

void StandIn::clear_calls() { fs::remove(dir_.path() / "state" / "calls"); }

nlohmann::json StandIn::full_state() const {
  auto text = slurp(dir_.path() / "state" / "state.json");
  // Before any set_state, the state is empty route and NRPT lists.
  if (text.empty()) return {{"routes", nlohmann::json::array()}, {"nrpt", nlohmann::json::array()}};
  return nlohmann::json::parse(text);
}

nlohmann::json StandIn::net_state() const {
  auto s = full_state();
  return {{"routes", s["routes"]}, {"nrpt", s["nrpt"]}};
}

void StandIn::set_state(const nlohmann::json& state) {
  std::ofstream(dir_.path() / "state" / "state.json") << state.dump();
}

}  // namespace tarnlink::testing

#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"

namespace tarnlink::testing {

struct LogCapture::Impl {
  std::ostringstream out;
  // Declared after out, so the sink is built on an already constructed stream.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  std::vector<spdlog::logger*> loggers;
};

LogCapture::LogCapture() : impl_(new Impl) {
  // "%l %v" puts the level name first, which count() matches with starts_with.
  impl_->sink->set_pattern("%l %v");
  for (const char* target : {"tarnlink_core::netconfig", "tarnlink_core::netconfig::windows"}) {
    auto& l = log::logger(target);
    l.sinks().push_back(impl_->sink);
    impl_->loggers.push_back(&l);
  }
}

LogCapture::~LogCapture() {
  // The sink is taken off each logger before Impl, which owns the stream the sink writes to, is
  // deleted.
  for (auto* l : impl_->loggers) {
    auto& s = l->sinks();
    std::erase(s, std::static_pointer_cast<spdlog::sinks::sink>(impl_->sink));
  }
  delete impl_;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(impl_->out.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t LogCapture::count(std::string_view level, std::string_view text) const {
  size_t n = 0;
  for (const auto& l : lines())
    if (l.starts_with(level) && l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace tarnlink::testing
