// Logging for the fuzz targets: every level on, so that the messages a
// parser logs about its input are formatted too, written to /dev/null; and
// a capture of what one module logged, for targets that check that no
// secret reaches a log line.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "log/log.hpp"
#include "platform/fs.hpp"

namespace tarnlink::fuzz {

inline void log_to_null() {
  auto null = platform::OutputFile::create_truncate("/dev/null");
  log::init(log::Filter{spdlog::level::trace, {}}, log::Style::Never,
            null ? std::optional<platform::OutputFile>(std::move(*null)) : std::nullopt);
}

// Collects the messages logged under one target since the last clear().
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<LogCapture> attach(std::string_view target) {
    auto capture = std::make_shared<LogCapture>();
    log::logger(target).sinks().push_back(capture);
    return capture;
  }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    text_.append(msg.payload.data(), msg.payload.size());
    text_.push_back('\n');
  }
  void flush_() override {}

 private:
  std::string text_;
};

}  // namespace tarnlink::fuzz
