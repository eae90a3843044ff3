// The directive table of the profile parser: what each directive line does
// to the profile record or to the state of the parse, and the small value
// readers it uses. Internal to the profile parser (config.cpp).
// Handlers and value readers return `Result<T>` whose typed cause is a
// `ProfileError` (config.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/error.hpp"
#include "base/net.hpp"
#include "openvpn/config.hpp"

namespace tarnlink::openvpn::detail {

spdlog::logger& lg();

// A `remote` line before the final steps fill in its port and transport.
struct PendingRemote {
  std::string host;
  std::optional<uint16_t> port;
  std::optional<Transport> proto;
};

// What directives write: the record, and the values that only steer the
// final steps of the parse.
struct DirectiveState {
  OpenVpnProfile profile;
  std::vector<PendingRemote> remotes;
  std::optional<uint16_t> default_port;
  std::optional<Transport> default_proto;
  std::optional<uint8_t> key_direction;
  std::optional<net::Ipv4Addr> route_gateway;  // the last valid one
  std::optional<std::pair<net::Ipv4Addr, net::Ipv4Addr>> ifconfig;
  std::optional<std::vector<std::string>> redirect_flags;
};

// Applies one directive line. An unknown name is logged at debug level;
// with `quiet` (a line that may be key text) its name is not shown.
Result<void> apply_directive(DirectiveState& st, std::string_view name, std::span<const std::string_view> args,
                             bool quiet);

// The value readers; each error is a `ProfileError` as the directive table
// gives it.
Result<std::string_view> required_arg(std::span<const std::string_view> args, size_t index, std::string_view name);
Result<uint32_t> parse_u32_arg(std::span<const std::string_view> args, size_t index, std::string_view name);
Result<uint16_t> parse_port(std::string_view text);
Result<Transport> parse_proto(std::string_view text);
std::string strip_separators(std::string_view text);
Result<net::Ipv4Addr> parse_ipv4_arg(std::string_view text, std::string_view name);
Result<net::Ipv6Addr> parse_ipv6_arg(std::string_view text, std::string_view name);
bool is_gateway_keyword(std::string_view text);

}  // namespace tarnlink::openvpn::detail
