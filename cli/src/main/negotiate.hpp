// The negotiate command: a dry run of an OpenVPN connection that shows on
// standard output how far the program gets with a provisioned profile. It
// negotiates a session over its own UDP socket, reports what was agreed and
// the network plan a real connection would apply, then sends ICMP echoes
// and DNS queries through the data channel. It creates no TUN device and
// changes nothing on the system.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "netconfig/plan.hpp"
#include "openvpn/config.hpp"
#include "openvpn/session.hpp"
#include "platform/udp.hpp"

namespace tarnlink::cli {

inline constexpr std::size_t kNegotiateBufferSize = 8192;

// A 28-byte IPv4 ICMP echo request without payload (identification and
// identifier 0x4242).
std::array<std::uint8_t, 28> build_icmp_echo(net::Ipv4Addr source, net::Ipv4Addr destination, std::uint16_t sequence);

// The IPv4/UDP packet of one DNS A query for `name` to `resolver` port 53,
// from port 40000; the DNS id and IP identification are 0x1000 + index.
std::vector<std::uint8_t> build_dns_probe(net::Ipv4Addr source, net::Ipv4Addr resolver, std::uint16_t index,
                                          std::string_view name);

// The report line of one decrypted inner packet, and whether it is the ICMP
// echo reply that ends the wait.
struct InnerPacketReport {
  std::string line;
  bool echo_reply = false;
};
InnerPacketReport describe_inner_packet(Bytes packet);

// The source address of a decrypted packet that is a UDP datagram from
// port 53; nothing for any other packet.
std::optional<net::Ipv4Addr> dns_answer_source(Bytes packet);

// The report's parts.
std::string parsed_profile_line(const openvpn::OpenVpnProfile& profile);
std::string negotiated_report(const openvpn::NegotiatedSettings& settings, std::uint64_t inbound);
std::string plan_report(const netconfig::NetworkPlan& plan);

// The plan's IPv4 resolvers, then each pushed IPv4 resolver not yet listed.
std::vector<net::Ipv4Addr> probe_resolver_list(const netconfig::NetworkPlan& plan,
                                               const openvpn::OpenVpnProfile& pushed);

Error negotiation_timeout_error(std::uint64_t count);

// Sends one DNS query for the API's host to each resolver through the data
// channel and reports which of them answered within 8 s. Missing answers
// are not an error.
Result<void> probe_resolvers(openvpn::Session& session, platform::UdpSocket& socket, net::Ipv4Addr source,
                             const std::vector<net::Ipv4Addr>& resolvers);


}  // namespace tarnlink::cli
