// Shared helpers of the OpenVPN tests: fixtures, log capture, addresses.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/net.hpp"
#include "log/log.hpp"

namespace tarnlink::openvpn::testing {

inline constexpr std::string_view kFixturePass = "fixture pass 1";

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(TARNLINK_TEST_DATA) + "/openvpn/fixtures/" + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (out.str().empty()) throw std::runtime_error("missing fixture " + std::string(name));
  return out.str();
}

inline net::Ipv4Addr v4(std::string_view s) { return *net::Ipv4Addr::parse(s); }
inline net::Ipv6Addr v6(std::string_view s) { return *net::Ipv6Addr::parse(s); }

// Records every message of the profile parser's log target, at any level,
// as "<level> <message>" lines.
class ConfigLogCapture {
 public:
  ConfigLogCapture() : logger_(log::logger("tarnlink_core::openvpn::config")), old_level_(logger_.level()) {
    // Lines end in "\n" on every system (spdlog's own default is "\r\n" on
    // Windows).
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
    logger_.sinks().push_back(sink_);
    logger_.set_level(spdlog::level::trace);
  }
  ~ConfigLogCapture() {
    logger_.set_level(old_level_);
    std::erase(logger_.sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
  }
  ConfigLogCapture(const ConfigLogCapture&) = delete;
  ConfigLogCapture& operator=(const ConfigLogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  spdlog::logger& logger_;
  spdlog::level::level_enum old_level_;
};

}  // namespace tarnlink::openvpn::testing
