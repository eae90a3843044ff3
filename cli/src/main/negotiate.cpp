/*
 * Runs the negotiate command. provision_config fetches an OpenVPN profile, which is patched,
 * parsed and checked. A Session is then negotiated over an unpinned UDP socket through
 * tunnel::negotiate_over, with DiagnosticNegotiation counting inbound datagrams. After the agreed
 * settings and the network plan are printed, hand-built IPv4 packets (ICMP echoes, then DNS A
 * queries) are sealed with encrypt_outbound and sent. receive_inbound services control datagrams
 * and decrypts replies until a deadline, and any error returned ends the command at that step.
 */
#include "main/negotiate.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "api/client.hpp"
#include "api/http.hpp"
#include "base/debug.hpp"
#include "device/device_socket.hpp"
#include "main/commands.hpp"
#include "main/provisioning.hpp"
#include "openvpn/packet.hpp"
#include "platform/fs.hpp"
#include "platform/tun_offload.hpp"
#include "tunnel/openvpn.hpp"
#include "tunnel/openvpn_pump.hpp"

namespace tarnlink::cli {

namespace {

using namespace std::chrono_literals;
using openvpn::Session;

constexpr std::uint16_t kIcmpIdent = 0x4242;
constexpr std::uint16_t kDnsSourcePort = 40000;
constexpr std::uint16_t kDnsIdBase = 0x1000;
constexpr std::size_t kIpHeaderLen = 20;
constexpr std::size_t kMaxDnsLabel = 63;
constexpr std::uint16_t kProbeMtu = 1420;
// Both deadlines are measured on session.now() from the moment their packets have gone out, so the
// echo wait and the resolver wait run one after the other.
constexpr auto kEchoLimit = 15s;
constexpr auto kResolverLimit = 8s;
// Each receive on the probe socket blocks at most this long, so the deadline loops look at the
// clock about four times a second even when nothing arrives.
constexpr auto kRecvTimeout = 250ms;

// Stores the Internet checksum of `covered`, its checksum field zero, at
// `field`.
void store_checksum(std::uint8_t* field, Bytes covered) {
  // The sum starts from 0 and covers only `covered`; memcpy copies the 16-bit result byte for byte
  // because `field` may sit at an odd address inside the packet.
  const std::uint16_t sum = platform::offload::checksum_finish(platform::offload::checksum_add(0, covered));
  std::memcpy(field, &sum, sizeof sum);
}

// The 20-byte IPv4 header, its checksum filled in.
void write_ipv4_header(ByteWriter& w, std::uint16_t total_length, std::uint16_t identification, std::uint8_t protocol,
                       net::Ipv4Addr source, net::Ipv4Addr destination) {
  // 0x45 is version 4 with a header of five 32-bit words, matching the 20 bytes written here; no
  // options are added.
  w.u8(0x45);
  w.u8(0);
  w.u16be(total_length);
  w.u16be(identification);
  // Flags and fragment offset zero, then a TTL of 64.
  w.u16be(0);
  w.u8(64);
  w.u8(protocol);
  // Checksum placeholder, left zero so that fill_ipv4_checksum can sum the finished header.
  w.u16be(0);
  w.bytes(source.octets());
  w.bytes(destination.octets());
}

// Offset 10 is the header checksum field; only the first 20 bytes are summed, so the payload may
// still change afterwards.
void fill_ipv4_checksum(MutBytes packet) {
  store_checksum(packet.data() + 10, packet.first(kIpHeaderLen));
}

// The DNS name of `name` in labels: each label after its length byte, then
// a zero byte. Empty labels (a trailing dot) are left out; a label longer
// than DNS allows is cut to 63 bytes so that its length byte stays a length.
std::vector<std::uint8_t> dns_name(std::string_view name) {
  // Example: "a..b." gives the labels "a" and "b", that is the bytes 1 'a' 1 'b' 0; an empty name
  // gives the single zero byte.
  std::vector<std::uint8_t> out;
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (label.empty()) continue;
    if (label.size() > kMaxDnsLabel) label = label.substr(0, kMaxDnsLabel);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

// The IPv4 header fields of a decrypted packet, when it has one.
struct Ipv4View {
  std::size_t header_len = 0;
  std::uint8_t protocol = 0;
  net::Ipv4Addr source;
};

// Reads the version and header length from byte 0, the protocol at offset 9 and the source at
// offsets 12 to 15. Input shorter than 20 bytes, or not version 4, gives nothing. header_len comes
// from the low nibble (5 gives 20), and dns_answer_source checks it against the size before using
// it.
std::optional<Ipv4View> ipv4_view(Bytes packet) {
  ByteReader r(packet);
  std::uint8_t version_ihl = 0;
  std::array<std::uint8_t, 4> source{};
  Ipv4View v;
  if (packet.size() < kIpHeaderLen || !r.u8(version_ihl) || (version_ihl >> 4) != 4) return std::nullopt;
  if (!r.skip(8) || !r.u8(v.protocol) || !r.skip(2) || !r.array(source)) return std::nullopt;
  v.header_len = std::size_t(version_ihl & 0x0F) * 4;
  v.source = net::Ipv4Addr(source);
  return v;
}

std::string api_host_name() { return api::url_host(api::configured_api_url()).value_or(""); }

// The caller passes the top five bits of the first byte (buf[0] >> 3); the low three bits are the
// key id and play no part here.
bool is_control_opcode(std::uint8_t opcode) {
  return opcode == openvpn::kControlSoftResetV1 || opcode == openvpn::kControlV1 || opcode == openvpn::kAckV1 ||
         opcode == openvpn::kControlHardResetClientV2 || opcode == openvpn::kControlHardResetServerV2;
}

// The datagrams in order; the first that cannot go out ends the command.
Result<void> send_or_fail(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) {
  // TL_TRY returns at the first failed send, so the rest of the batch is not attempted.
  for (const auto& d : datagrams) TL_TRY(socket.send(d));
  return {};
}

// One datagram from the socket: its length, 0 when nothing came within the
// receive time-out, or the receive error under "reading from the socket".
// A datagram longer than the buffer is lost to the socket already and
// counts as nothing.
Result<std::size_t> receive(platform::UdpSocket& socket, MutBytes buf) {
  auto n = socket.recv(buf);
  if (n) return *n;
  auto kind = platform::socket_error_kind(n.error());
  // All three kinds become 0, so the caller's loop just checks its deadline again instead of
  // failing.
  if (kind == platform::SocketErrorKind::WouldBlock || kind == platform::SocketErrorKind::TimedOut ||
      kind == platform::SocketErrorKind::Truncated) {
    return std::size_t{0};
  }
  return fail(std::move(n).error().context("reading from the socket"));
}

void print(std::string_view text) { platform::write_stdout(text); }

// What one receive after establishment brought: a control datagram is
// handled and its replies sent, a data packet decrypted into `inner`.
struct Inbound {
  // Whether a data packet came (not: a time-out, a control datagram or
  // another opcode).
  bool data = false;
  // For a data packet, the decrypted inner packet; nothing for a keep-alive.
  std::optional<Bytes> packet;
};

Result<Inbound> receive_inbound(Session& session, platform::UdpSocket& socket, MutBytes buf, MutBytes inner) {
  std::size_t n = TL_TRY(receive(socket, buf));
  // Zero means nothing arrived, so buf[0] is only read for a real datagram.
  if (n == 0) return Inbound{};
  Bytes datagram(buf.data(), n);
  // Control datagrams are still handled after establishment, so the peer's control traffic gets
  // its replies while the probes wait.
  if (is_control_opcode(buf[0] >> 3)) {
    auto replies = TL_TRY(openvpn::handle_control_datagram(session, datagram));
    TL_TRY(send_or_fail(socket, replies));
    return Inbound{};
  }
  // Neither control nor data: dropped without error.
  if (!openvpn::is_data_opcode(datagram)) return Inbound{};
  auto slice = TL_TRY(openvpn::decrypt_inbound(session, datagram, inner));
  // Decryption succeeded but gave no slice; run_negotiate reports this as a keep-alive.
  if (!slice) return Inbound{.data = true};
  // The packet is a view into `inner`, valid only until the next call reuses that buffer.
  return Inbound{.data = true, .packet = Bytes(inner).subspan(slice->offset, slice->length)};
}

// The diagnostic's side of the negotiation: every datagram is counted and
// goes to the session, and any error ends the command.
class DiagnosticNegotiation final : public tunnel::NegotiationObserver {
 public:
  // Counts every datagram handed in, control or not; run_negotiate prints the count and timed_out
  // puts it in the error.
  std::uint64_t inbound = 0;

  // The datagram is only counted, and the result is true for each one.
  bool received(Bytes) override {
    ++inbound;
    return true;
  }
  std::optional<Error> receive_failed(Error error) override {
    // A datagram longer than the buffer is lost to the socket already and
    // counts as nothing.
    if (platform::socket_error_kind(error) == platform::SocketErrorKind::Truncated) return std::nullopt;
    return std::move(error).context("reading from the socket");
  }
  Result<void> send(platform::UdpSocket& socket, const openvpn::Datagrams& datagrams) override {
    return send_or_fail(socket, datagrams);
  }
  Error timed_out() override { return negotiation_timeout_error(inbound); }
};

}  // namespace

std::array<std::uint8_t, 28> build_icmp_echo(net::Ipv4Addr source, net::Ipv4Addr destination,
                                             std::uint16_t sequence) {
  // A 20-byte IPv4 header, then an 8-byte ICMP header with no payload, hence the total length of
  // 28.
  std::array<std::uint8_t, 28> packet{};
  ByteWriter w(packet);
  write_ipv4_header(w, 28, kIcmpIdent, 1, source, destination);
  // Type 8, code 0 is an echo request; the checksum word stays zero until store_checksum fills it
  // below.
  w.u8(8);
  w.u8(0);
  w.u16be(0);
  w.u16be(kIcmpIdent);
  w.u16be(sequence);
  fill_ipv4_checksum(packet);
  // The ICMP checksum covers bytes 20 to 27 and goes to offset 22, its own field, which was
  // written as zero.
  store_checksum(packet.data() + 22, Bytes(packet).subspan(20));
  return packet;
}

std::vector<std::uint8_t> build_dns_probe(net::Ipv4Addr source, net::Ipv4Addr resolver, std::uint16_t index,
                                          std::string_view name) {
  // Example: "api.example.com" gives a 17-byte qname, so dns_len is 12 + 17 + 4 = 33, the packet
  // 28 + 33 = 61 bytes and the UDP length 8 + 33 = 41.
  std::vector<std::uint8_t> qname = dns_name(name);
  const std::size_t dns_len = 12 + qname.size() + 4;
  std::vector<std::uint8_t> packet(28 + dns_len);
  // Index 2 gives 0x1002, written as both the IP identification and the DNS id.
  const auto id = static_cast<std::uint16_t>(kDnsIdBase + index);
  ByteWriter w(packet);
  write_ipv4_header(w, static_cast<std::uint16_t>(packet.size()), id, 17, source, resolver);
  w.u16be(kDnsSourcePort);
  w.u16be(53);
  w.u16be(static_cast<std::uint16_t>(8 + dns_len));
  // UDP checksum 0, which in IPv4 means no checksum is carried.
  w.u16be(0);
  w.u16be(id);
  // Flags 0x0100 set only recursion desired; then one question and zero answer, authority and
  // additional records.
  w.u16be(0x0100);
  w.u16be(1);
  w.u16be(0);
  w.u16be(0);
  w.u16be(0);
  w.bytes(qname);
  // QTYPE 1 (A) and QCLASS 1 (IN).
  w.u16be(1);
  w.u16be(1);
  fill_ipv4_checksum(packet);
  return packet;
}

InnerPacketReport describe_inner_packet(Bytes packet) {
  auto ip = ipv4_view(packet);
  // A packet that is not IPv4 is still reported, with "?" as the source and protocol 0.
  std::string source = ip ? ip->source.to_string() : "?";
  unsigned protocol = ip ? ip->protocol : 0;
  // An echo reply is ICMP (protocol 1) with type 0 in the byte right after a 20-byte header; a
  // reply from any target counts.
  bool reply = ip && packet.size() >= 28 && ip->protocol == 1 && packet[20] == 0;
  return {fmt::format("  decrypted {} inner bytes from {} proto {}{}\n", packet.size(), source, protocol,
                      reply ? " — ICMP ECHO REPLY: the data channel works end to end" : ""),
          reply};
}

std::optional<net::Ipv4Addr> dns_answer_source(Bytes packet) {
  auto ip = ipv4_view(packet);
  // Requires IPv4, UDP (protocol 17), at least 28 bytes and room after the header for the UDP
  // ports; the source port is read at header_len.
  if (!ip || packet.size() < 28 || ip->protocol != 17 || packet.size() < ip->header_len + 4) return std::nullopt;
  ByteReader r(packet.subspan(ip->header_len));
  std::uint16_t source_port = 0;
  if (!r.u16be(source_port) || source_port != 53) return std::nullopt;
  // Neither the DNS id nor the answer is checked, so any UDP packet from port 53 counts as an
  // answer.
  return ip->source;
}

std::string parsed_profile_line(const openvpn::OpenVpnProfile& profile) {
  std::optional<openvpn::TlsWrap> wrap;
  // Only the wrap's first element is shown.
  if (profile.tls_wrap) wrap = profile.tls_wrap->first;
  return fmt::format(
      "parsed: remote {}, cipher fallback {}, digest fallback {}, tls-wrap {},          redirect-gateway {}, dns {}\n",
      dbg(profile.remotes), openvpn::openvpn_name(openvpn::effective_cipher(profile)),
      openvpn::openvpn_name(profile.digest.value_or(openvpn::Digest::Sha1)), dbg(wrap), dbg(profile.redirect_gateway),
      dbg(profile.dns_servers));
}

std::string negotiated_report(const openvpn::NegotiatedSettings& s, std::uint64_t inbound) {
  std::string out = fmt::format("NEGOTIATED after {} inbound datagrams:\n", inbound);
  fmt::format_to(std::back_inserter(out), "  cipher       {}\n", openvpn::openvpn_name(s.cipher));
  fmt::format_to(std::back_inserter(out), "  framing      {}\n", openvpn::to_name(s.framing));
  fmt::format_to(std::back_inserter(out), "  peer-id      {}\n", dbg(s.options.peer_id));
  fmt::format_to(std::back_inserter(out), "  mtu          {}\n", s.mtu);
  fmt::format_to(std::back_inserter(out), "  ipv4         {}\n", dbg(s.options.ipv4));
  fmt::format_to(std::back_inserter(out), "  ipv6         {}\n", dbg(s.options.ipv6));
  fmt::format_to(std::back_inserter(out), "  routes       {}\n", dbg(s.options.routes));
  fmt::format_to(std::back_inserter(out), "  dns          {}\n", dbg(s.options.dns_servers));
  fmt::format_to(std::back_inserter(out), "  pushed redirect-gateway {}\n", openvpn::pushed_redirect_ipv4(s.options));
  return out;
}

std::string plan_report(const netconfig::NetworkPlan& plan) {
  std::string out = "WOULD APPLY:\n";
  fmt::format_to(std::back_inserter(out), "  addresses    {}\n", dbg(plan.addresses));
  fmt::format_to(std::back_inserter(out), "  ipv4 peer    {}\n", dbg(plan.peer));
  fmt::format_to(std::back_inserter(out), "  full tunnel  {}\n", plan.full_tunnel);
  fmt::format_to(std::back_inserter(out), "  extra routes {}\n", dbg(plan.routes));
  fmt::format_to(std::back_inserter(out), "  dns          {}\n", dbg(plan.dns));
  fmt::format_to(std::back_inserter(out), "  mtu          {}\n", dbg(plan.mtu));
  return out;
}

std::vector<net::Ipv4Addr> probe_resolver_list(const netconfig::NetworkPlan& plan,
                                               const openvpn::OpenVpnProfile& pushed) {
  // The order is kept, plan resolvers first, and an address already listed is skipped, so each
  // resolver is queried once.
  std::vector<net::Ipv4Addr> out = netconfig::ipv4_dns(plan);
  for (const auto& a : pushed.dns_servers) {
    // Pushed IPv6 resolvers are left out because the probes are IPv4 packets.
    if (!a.is_v4()) continue;
    if (std::find(out.begin(), out.end(), a.v4()) == out.end()) out.push_back(a.v4());
  }
  return out;
}

Error negotiation_timeout_error(std::uint64_t count) {
  return Error::fmt("negotiation timed out after 30s ({} datagrams received)", count);
}

Result<void> probe_resolvers(Session& session, platform::UdpSocket& socket, net::Ipv4Addr source,
                             const std::vector<net::Ipv4Addr>& resolvers) {
  // Every query goes out before any reply is read; replies that arrive early wait in the socket.
  const std::string name = api_host_name();
  print(fmt::format("resolver probe (DNS A query for {}):\n", name));
  std::vector<std::uint8_t> sealed(kNegotiateBufferSize), buf(kNegotiateBufferSize), inner(kNegotiateBufferSize);
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    auto packet = build_dns_probe(source, resolvers[i], static_cast<std::uint16_t>(i), name);
    auto n = TL_TRY(openvpn::encrypt_outbound(session, packet, sealed));
    // A query the session will not encrypt is skipped here, whereas in run_negotiate an echo that
    // will not encrypt fails the command.
    if (!n) continue;
    TL_TRY(socket.send(Bytes(sealed.data(), *n)));
  }

  std::vector<net::Ipv4Addr> answered;
  const auto deadline = session.now() + kResolverLimit;
  // Ends at the deadline, or once as many distinct sources have answered as resolvers were
  // queried; repeated answers from one source are ignored.
  while (session.now() < deadline && answered.size() < resolvers.size()) {
    const Inbound in = TL_TRY(receive_inbound(session, socket, buf, inner));
    // Time-outs, control traffic and keep-alives carry no packet and just go round again.
    if (!in.packet) continue;
    auto from = dns_answer_source(*in.packet);
    if (!from || std::find(answered.begin(), answered.end(), *from) != answered.end()) continue;
    answered.push_back(*from);
    print(fmt::format("  {} ANSWERED\n", *from));
  }
  // Silent resolvers are listed only after the wait, and the function still succeeds.
  for (const auto& r : resolvers) {
    if (std::find(answered.begin(), answered.end(), r) == answered.end()) {
      print(fmt::format("  {} did not answer\n", r));
    }
  }
  return {};
}

Result<void> run_negotiate(const std::string& host) {
  // cluster_resolvers gives an empty list when the server list cannot be read or does not name
  // this host.
  api::CertificateDto cert = TL_TRY(provision_config(host, api::Protocol::OpenVpnUdp));
  std::vector<net::IpAddr> resolvers = cluster_resolvers(host);
  print(fmt::format("cluster DNS for {}: {}\n", "open_vpn_udp", dbg(resolvers)));

  // The passphrase and the patched text, which holds the decrypted key,
  // stay in wiped storage.
  const std::optional<openvpn::SecretString> passphrase = std::move(cert.device_token);
  openvpn::SecretString text =
      TL_TRY_CTX(openvpn::patch_openvpn_profile(
                     cert.cert, passphrase ? std::optional<std::string_view>(passphrase->view()) : std::nullopt,
                     resolvers),
                 "preparing the provisioned config (key decryption happens here)");
  print(fmt::format("config prepared: {} bytes\n", std::string_view(text).size()));

  // No passphrase is given here because the patched text already holds the decrypted key.
  openvpn::OpenVpnProfile profile =
      TL_TRY_CTX(openvpn::parse_profile(std::string_view(text), std::nullopt), "parsing the prepared config");
  TL_TRY_CTX(openvpn::check_required_options(profile), "validating the prepared config");
  print(parsed_profile_line(profile));

  net::SocketAddrV4 endpoint = TL_TRY(tunnel::select_remote(profile));
  print(fmt::format("endpoint resolves to {}\n", endpoint));

  Session session = TL_TRY_CTX(openvpn::create_session_with_defaults(profile, kProbeMtu), "building the session");

  // The tunnels' socket preparation, unpinned: no route changes here, and
  // the system's buffer sizes are plenty for a handful of probes.
  auto prepared = TL_TRY(device::open_transport_socket(endpoint, {.pin = false,
                                                                  .recv_timeout = kRecvTimeout,
                                                                  .create_context = "binding a UDP socket",
                                                                  .bind_context = "binding a UDP socket",
                                                                  .connect_context = nullptr}));
  // The reference is valid only while `prepared` lives, which is to the end of the function.
  platform::UdpSocket& socket = *prepared;

  DiagnosticNegotiation negotiation;
  // Any error the observer returns, or a failed send, ends the command here.
  TL_TRY(tunnel::negotiate_over(session, socket, kNegotiateBufferSize, negotiation));

  // Dereferenced only after negotiate_over returned without error; later steps read this copy.
  const openvpn::NegotiatedSettings settings = *session.settings();
  print(negotiated_report(settings, negotiation.inbound));

  // Buffers allocated once, zero-filled.
  std::vector<std::uint8_t> buf(kNegotiateBufferSize), sealed(kNegotiateBufferSize), inner(kNegotiateBufferSize);

  netconfig::NetworkPlan plan =
      TL_TRY_CTX(tunnel::plan_from_pushed_settings(profile, session, endpoint), "deriving the OS network settings");
  print(plan_report(plan));

  // Without a pushed IPv4 address there is no source for the probes, so the command ends with
  // success after the plan report.
  if (!settings.options.ipv4) {
    print("no pushed address: skipping the data-channel probe\n");
    return {};
  }
  const net::Ipv4Addr source = settings.options.ipv4->address;
  // The pushed gateway comes first; all four echoes go out before any reply is read, with
  // sequences 1 to 4.
  const std::array<net::Ipv4Addr, 4> targets{settings.options.ipv4->gateway, net::Ipv4Addr(192, 168, 255, 1),
                                             net::Ipv4Addr(8, 8, 8, 8), net::Ipv4Addr(1, 1, 1, 1)};
  print(fmt::format("data-channel probe: ICMP echo from {} to {}\n", source, dbg(targets)));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto echo = build_icmp_echo(source, targets[i], static_cast<std::uint16_t>(i + 1));
    auto n = TL_TRY(openvpn::encrypt_outbound(session, echo, sealed));
    if (!n) return fail("the session would not encrypt");
    TL_TRY(socket.send(Bytes(sealed.data(), *n)));
  }

  {
    const auto deadline = session.now() + kEchoLimit;
    for (;;) {
      if (session.now() >= deadline) {
        return fail(
            "no ICMP echo reply within 15s — the data channel did not round-trip (a peer that ignores ICMP is "
            "possible; no inbound data packet at all is not)");
      }
      const Inbound in = TL_TRY(receive_inbound(session, socket, buf, inner));
      // Time-outs, control datagrams and other opcodes do not end the wait; only the deadline or
      // an echo reply does.
      if (!in.data) continue;
      if (!in.packet) {
        print("  received a keep-alive (data channel decrypts)\n");
        continue;
      }
      auto report = describe_inner_packet(*in.packet);
      print(report.line);
      // The first echo reply from any target ends the wait; later ones are left for the resolver
      // probe, whose dns_answer_source rejects them.
      if (report.echo_reply) break;
    }
  }

  // Same session and socket, so the resolver probe's 8 s wait starts only after the echo wait has
  // ended.
  return probe_resolvers(session, socket, source, probe_resolver_list(plan, settings.options));
}

}  // namespace tarnlink::cli
