// The OpenVPN profile parser and the profile patch on any text. Beyond not
// crashing: what the parser returns keeps the bounds the tunnel relies on,
// the lines of an inline <key> block never reach the log, and patching a
// profile that parses gives a profile that still parses.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "openvpn/config.hpp"
#include "openvpn_bounds.hpp"

namespace {

std::shared_ptr<tarnlink::fuzz::LogCapture> capture;

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The lines of <key> blocks, as the parser finds blocks, that look like key
// text (20 or more base64 characters) and occur nowhere else in the text.
std::vector<std::string_view> key_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::optional<std::string_view> block;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = tarnlink::text::trim_unicode(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (block) {
      if (line.size() == block->size() + 3 && line.starts_with("</") && line.ends_with('>') &&
          line.substr(2, block->size()) == *block) {
        block.reset();
      } else if (*block == "key" && line.size() >= 20 && std::all_of(line.begin(), line.end(), is_base64) &&
                 text.find(line) == text.rfind(line)) {
        out.push_back(line);
      }
    } else if (line.size() >= 2 && line.front() == '<' && line.back() == '>' && line[1] != '/') {
      block = line.substr(1, line.size() - 2);
    }
  }
  return out;
}

void check_bounds(const tarnlink::openvpn::OpenVpnProfile& p) {
  for (const auto& r : p.remotes) FUZZ_CHECK(r.port != 0, "a remote on port 0");
  tarnlink::fuzz::check_option_bounds(p);
  if (p.route_nopull) FUZZ_CHECK(p.routes.empty() && p.dns_servers.empty(), "route-nopull left pushed routes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnlink::fuzz::log_to_null();
  capture = tarnlink::fuzz::LogCapture::attach("tarnlink_core::openvpn::config");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnlink;
  const std::string_view text = fuzz::as_text({data, size});
  capture->clear();
  auto parsed = openvpn::parse_profile(text, std::nullopt);
  if (parsed) {
    check_bounds(*parsed);
    (void)openvpn::check_required_options(*parsed);
    (void)openvpn::effective_cipher(*parsed);
  } else {
    FUZZ_CHECK(openvpn::as_profile_error(parsed.error()) != nullptr, "a parse error without its ProfileError");
  }
  for (auto line : key_lines(text))
    FUZZ_CHECK(capture->text().find(line) == std::string::npos, "a line of the key block reaches the log");

  const std::vector<net::IpAddr> resolvers = {net::Ipv4Addr(10, 0, 0, 1), net::Ipv6Addr::loopback()};
  auto patched = openvpn::patch_openvpn_profile(text, std::nullopt, resolvers);
  if (parsed && !patched) {
    // Only an encrypted first <key> block that a later clear one replaced.
    const auto* e = openvpn::as_profile_error(patched.error());
    FUZZ_CHECK(e && e->kind == openvpn::ProfileError::Kind::MissingPassphrase,
               "a profile that parses cannot be patched");
  }
  if (parsed && patched) {
    auto again = openvpn::parse_profile(*patched, std::nullopt);
    FUZZ_CHECK(again.has_value(), "a patched profile no longer parses");
    FUZZ_CHECK(again->remotes == parsed->remotes, "patching changed the remotes");
  }
  return 0;
}
