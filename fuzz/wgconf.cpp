// The wg-quick reader on any text. Beyond not crashing: a PrivateKey or
// PresharedKey value never shows in an error or a log line, and nothing
// key-like from the text reaches the log.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "base/text.hpp"
#include "wgconf/wgconf.hpp"

namespace {

std::shared_ptr<tarnlink::fuzz::LogCapture> capture;

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The runs of base64 characters in `s`, in order.
std::vector<std::string_view> base64_runs(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && is_base64(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j == i ? i + 1 : j;
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The key-like runs (20 or more base64 characters) in the values of every
// secret line, whatever its section, that occur nowhere else in the text.
std::vector<std::string_view> secret_values(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = tarnlink::text::to_lower_ascii(trim_ascii(line.substr(0, eq)));
    std::string_view value = trim_ascii(line.substr(eq + 1));
    if (key != "privatekey" && key != "presharedkey") continue;
    for (auto run : base64_runs(value)) {
      if (run.size() >= 20 && text.find(run) == text.rfind(run)) out.push_back(run);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  capture = tarnlink::fuzz::LogCapture::attach("tarnlink_core::wgconf");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = tarnlink::fuzz::as_text({data, size});
  capture->clear();
  auto parsed = tarnlink::wgconf::parse_wg_config(text);
  std::string shown;
  if (parsed) {
    auto v4 = tarnlink::wgconf::ipv4_only_config(*parsed);
    FUZZ_CHECK(v4.addresses.size() <= parsed->addresses.size(), "the IPv4 copy only drops entries");
    for (const auto& n : v4.allowed_ips) FUZZ_CHECK(n.is_v4(), "the IPv4 copy holds IPv4 networks only");
  } else {
    shown = fmt::format("{:#}", parsed.error());
  }
  const std::string& logged = capture->text();
  for (auto secret : secret_values(text)) {
    FUZZ_CHECK(shown.find(secret) == std::string::npos, "a secret key value shows in the error");
    FUZZ_CHECK(logged.find(secret) == std::string::npos, "a secret key value reaches the log");
  }
  for (auto run : base64_runs(logged)) FUZZ_CHECK(run.size() < 20, "a key-like run of the text reaches the log");

  const std::string redacted = tarnlink::wgconf::redact_key_like(text);
  for (auto run : base64_runs(redacted)) FUZZ_CHECK(run.size() < 20, "redact_key_like leaves a key-like run");
  return 0;
}
