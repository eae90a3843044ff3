// The negotiate command's packets and report lines, without a server.
#include "main/negotiate.hpp"
#include "main/provisioning.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnlink::cli {
namespace {

using net::Ipv4Addr;

// Copies a byte span into a vector so it can be compared with expected byte lists.
std::vector<std::uint8_t> bytes_of(Bytes b) { return {b.begin(), b.end()}; }

// The Internet checksum of a valid header or message sums to zero.
std::uint16_t ones_sum_check(Bytes b) {
  // A 32-bit accumulator holds the carries from the 16-bit additions until they are folded.
  std::uint32_t sum = 0;
  // Bytes are summed as big-endian 16-bit words, so a packet with a correct checksum field folds
  // to 0xFFFF.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += (std::uint32_t(b[i]) << 8) | b[i + 1];
  // An odd final byte counts as the high half of a word whose low half is zero.
  if (b.size() % 2) sum += std::uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding then complementing turns a correct 0xFFFF into 0; e.g. a sum of 0x1FFFE folds to
  // 0xFFFF and gives 0.
  return static_cast<std::uint16_t>(~sum);
}

TEST(NegotiateProbe, KeyPassphraseMovesIntoWipedStorage) {
  std::optional<std::string> token = std::string("device-token-0123456789-abcdef");
  // The token is moved out into storage that is wiped, leaving the optional empty.
  const auto passphrase = take_key_passphrase(token);
  ASSERT_TRUE(passphrase.has_value());
  EXPECT_EQ(passphrase->view(), "device-token-0123456789-abcdef");
  EXPECT_FALSE(token.has_value());
  std::optional<std::string> none;
  // An empty token gives no passphrase.
  EXPECT_FALSE(take_key_passphrase(none).has_value());
}

TEST(NegotiateProbe, IcmpEchoMatchesAReferencePacket) {
  const std::vector<std::uint8_t> expected{0x45, 0x00, 0x00, 0x1c, 0x42, 0x42, 0x00, 0x00, 0x40, 0x01,
                                           0x24, 0x8d, 0x0a, 0x08, 0x00, 0x02, 0x0a, 0x08, 0x00, 0x01,
                                           0x08, 0x00, 0xb5, 0xbc, 0x42, 0x42, 0x00, 0x01};
  auto packet = build_icmp_echo(Ipv4Addr(10, 8, 0, 2), Ipv4Addr(10, 8, 0, 1), 1);
  EXPECT_EQ(bytes_of(packet), expected);

  // Other addresses and sequence numbers, including ones that carry in the
  // checksum, still give valid checksums.
  for (std::uint16_t seq : {0, 2, 0xBDBD, 0xFFFF}) {
    // This source address makes the checksum sums large, so carries have to be folded.
    auto p = build_icmp_echo(Ipv4Addr(255, 255, 255, 254), Ipv4Addr(1, 1, 1, 1), seq);
    // The first 20 bytes are the IPv4 header and the rest is the ICMP message; each carries its
    // own checksum.
    EXPECT_EQ(ones_sum_check(Bytes(p).first(20)), 0) << seq;
    EXPECT_EQ(ones_sum_check(Bytes(p).subspan(20)), 0) << seq;
    // The sequence number sits big-endian at bytes 26 and 27, six bytes into the ICMP header; e.g.
    // 0xBDBD puts 0xBD in both.
    EXPECT_EQ(p[26], seq >> 8);
    EXPECT_EQ(p[27], seq & 0xFF);
  }
}

TEST(NegotiateProbe, DnsQueryMatchesAReferencePacket) {
  const std::vector<std::uint8_t> expected{
      0x45, 0x00, 0x00, 0x3d, 0x10, 0x02, 0x00, 0x00, 0x40, 0x11, 0x56, 0x68, 0x0a, 0x08, 0x00, 0x02,
      0x0a, 0x08, 0x00, 0x35, 0x9c, 0x40, 0x00, 0x35, 0x00, 0x29, 0x00, 0x00, 0x10, 0x02, 0x01, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x61, 0x70, 0x69, 0x07, 0x65, 0x78, 0x61,
      0x6d, 0x70, 0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(build_dns_probe(Ipv4Addr(10, 8, 0, 2), Ipv4Addr(10, 8, 0, 53), 2, "api.example.com"), expected);
}

TEST(NegotiateProbe, DnsNameKeepsEveryLabelLengthALength) {
  // A trailing dot adds no empty label; an overlong label is cut so that
  // its length byte cannot be read as a compression pointer.
  auto dotted = build_dns_probe(Ipv4Addr(10, 0, 0, 2), Ipv4Addr(10, 0, 0, 1), 0, "a.b.");
  const std::vector<std::uint8_t> name{1, 'a', 1, 'b', 0};
  // The name starts at byte 40, after the 20-byte IP header, the 8-byte UDP header and the 12-byte
  // DNS header.
  EXPECT_EQ(std::vector<std::uint8_t>(dotted.begin() + 40, dotted.begin() + 45), name);
  // 28 header bytes plus 12 DNS header bytes plus the 5-byte name plus 4 bytes of query type and
  // class make 49.
  EXPECT_EQ(dotted.size(), 28u + 12 + name.size() + 4);

  auto long_label = build_dns_probe(Ipv4Addr(10, 0, 0, 2), Ipv4Addr(10, 0, 0, 1), 0, std::string(70, 'x'));
  // 70 characters are cut to 63, the largest label length whose top two bits are both clear.
  EXPECT_EQ(long_label[40], 63);
  // The zero terminator follows the length byte and the 63 label bytes.
  EXPECT_EQ(long_label[40 + 64], 0);
  EXPECT_EQ(long_label.size(), 28u + 12 + 65 + 4);
  // The IP header checksum stays valid for the longer total length.
  EXPECT_EQ(ones_sum_check(Bytes(long_label).first(20)), 0);
}

std::vector<std::uint8_t> ipv4_packet(std::uint8_t protocol, std::size_t length, std::vector<std::uint8_t> tail) {
  std::vector<std::uint8_t> p(length);
  p[0] = 0x45;
  p[9] = protocol;
  p[12] = 10, p[13] = 8, p[14] = 0, p[15] = 1;
  for (std::size_t i = 0; i < tail.size() && 20 + i < p.size(); ++i) p[20 + i] = tail[i];
  return p;
}

TEST(NegotiateProbe, DescribesDecryptedPackets) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> packet;
    std::string line;
    bool reply;
  };
  // The suffix is added only for an ICMP packet long enough to hold its header and of type 0.
  const std::string suffix = " — ICMP ECHO REPLY: the data channel works end to end";
  const std::vector<Case> cases{
      {"echo reply", ipv4_packet(1, 28, {0}), "  decrypted 28 inner bytes from 10.8.0.1 proto 1" + suffix + "\n", true},
      {"echo request", ipv4_packet(1, 28, {8}), "  decrypted 28 inner bytes from 10.8.0.1 proto 1\n", false},
      {"icmp too short", ipv4_packet(1, 27, {0}), "  decrypted 27 inner bytes from 10.8.0.1 proto 1\n", false},
      {"udp", ipv4_packet(17, 40, {}), "  decrypted 40 inner bytes from 10.8.0.1 proto 17\n", false},
      {"ipv6", std::vector<std::uint8_t>(48, 0x60), "  decrypted 48 inner bytes from ? proto 0\n", false},
      {"short ipv4", std::vector<std::uint8_t>(19, 0x45), "  decrypted 19 inner bytes from ? proto 0\n", false},
      {"empty", {}, "  decrypted 0 inner bytes from ? proto 0\n", false},
  };
  for (const auto& c : cases) {
    auto r = describe_inner_packet(c.packet);
    EXPECT_EQ(r.line, c.line) << c.what;
    EXPECT_EQ(r.echo_reply, c.reply) << c.what;
  }
}

TEST(NegotiateProbe, RecognisesDnsAnswers) {
  // The tail puts source port 53 at bytes 20 and 21, so the packet's source address is returned.
  auto from53 = ipv4_packet(17, 40, {0, 53, 0x9c, 0x40});
  EXPECT_EQ(dns_answer_source(from53), Ipv4Addr(10, 8, 0, 1));

  auto other_port = ipv4_packet(17, 40, {0, 54, 0x9c, 0x40});
  auto tcp = ipv4_packet(6, 40, {0, 53, 0x9c, 0x40});
  // 27 bytes cannot hold the full 8-byte UDP header after the IP header.
  auto short_packet = ipv4_packet(17, 27, {0, 53});
  // A header length that leaves no room for the ports.
  auto long_header = ipv4_packet(17, 40, {0, 53});
  // A header length of 15 words means 60 bytes, which runs past the 40-byte packet.
  long_header[0] = 0x4F;
  auto not_ipv4 = from53;
  // The version nibble 6 is not IPv4.
  not_ipv4[0] = 0x65;
  for (const auto* p : {&other_port, &tcp, &short_packet, &long_header, &not_ipv4}) {
    EXPECT_EQ(dns_answer_source(*p), std::nullopt);
  }
  // Options in the header move the UDP header.
  auto with_options = ipv4_packet(17, 44, {0, 0, 0, 0, 0, 53});
  // A header length of 6 words means 24 bytes, so the ports are read from byte 24 on, where the
  // tail places 0, 53.
  with_options[0] = 0x46;
  EXPECT_EQ(dns_answer_source(with_options), Ipv4Addr(10, 8, 0, 1));
}

TEST(NegotiateReport, ParsedProfileLine) {
  openvpn::OpenVpnProfile p;
  p.remotes.push_back({"vpn.example.com", 1194, openvpn::Transport::Udp});
  p.remotes.push_back({"192.0.2.7", 443, openvpn::Transport::Tcp});
  p.tls_wrap = std::pair{openvpn::TlsWrap::Crypt, openvpn::StaticKey{}};
  p.redirect_gateway = std::vector{openvpn::IpFamily::Ipv4};
  p.dns_servers = {*net::IpAddr::parse("10.8.0.1"), *net::IpAddr::parse("fd00::1")};
  p.data_ciphers = std::vector{openvpn::Cipher::Aes256Gcm};
  // The cipher fallback is computed with effective_cipher rather than written out; the run of
  // spaces before redirect-gateway is part of the expected text.
  EXPECT_EQ(parsed_profile_line(p),
            "parsed: remote [Remote { host: \"vpn.example.com\", port: 1194, proto: Udp }, Remote { host: "
            "\"192.0.2.7\", port: 443, proto: Tcp }], cipher fallback " +
                std::string(openvpn::openvpn_name(openvpn::effective_cipher(p))) +
                ", digest fallback SHA1, tls-wrap Some(Crypt),          redirect-gateway Some([Ipv4]), dns "
                "[10.8.0.1, fd00::1]\n");

  openvpn::OpenVpnProfile bare;
  bare.digest = openvpn::Digest::Sha512;
  bare.cipher = openvpn::Cipher::Aes128Cbc;
  // With no remotes, tls-wrap, redirect or DNS, each field prints as an empty list or None.
  EXPECT_EQ(parsed_profile_line(bare),
            "parsed: remote [], cipher fallback " + std::string(openvpn::openvpn_name(openvpn::effective_cipher(bare))) +
                ", digest fallback SHA512, tls-wrap None,          redirect-gateway None, dns []\n");
}

TEST(NegotiateReport, NegotiatedSettingsAndPlan) {
  openvpn::NegotiatedSettings s;
  s.cipher = openvpn::Cipher::Aes256Gcm;
  s.framing = openvpn::FramingMode::CompressV2;
  s.mtu = 1420;
  s.options.peer_id = 7;
  s.options.ipv4 = openvpn::Ipv4Settings{Ipv4Addr(10, 8, 0, 2), Ipv4Addr(255, 255, 255, 0), Ipv4Addr(10, 8, 0, 1),
                                         false};
  s.options.routes.push_back({Ipv4Addr(10, 9, 0, 0), Ipv4Addr(255, 255, 0, 0), std::nullopt});
  s.options.dns_servers = {*net::IpAddr::parse("10.8.0.1")};
  s.options.redirect_gateway = std::vector{openvpn::IpFamily::Ipv4};
  // The redirect line is computed with pushed_redirect_ipv4, so only the layout of the other
  // fields is fixed here.
  EXPECT_EQ(negotiated_report(s, 12),
            "NEGOTIATED after 12 inbound datagrams:\n"
            "  cipher       AES-256-GCM\n"
            "  framing      CompressV2\n"
            "  peer-id      Some(7)\n"
            "  mtu          1420\n"
            "  ipv4         Some(Ipv4Settings { address: 10.8.0.2, netmask: 255.255.255.0, gateway: 10.8.0.1, "
            "point_to_point: false })\n"
            "  ipv6         None\n"
            "  routes       [Ipv4Route { destination: 10.9.0.0, netmask: 255.255.0.0, gateway: None }]\n"
            "  dns          [10.8.0.1]\n"
            "  pushed redirect-gateway " +
                std::string(openvpn::pushed_redirect_ipv4(s.options) ? "true" : "false") + "\n");

  netconfig::NetworkPlan plan;
  plan.addresses = {*net::IpNet::parse("10.8.0.2/24")};
  plan.full_tunnel = true;
  plan.routes = {*net::IpNet::parse("10.9.0.0/16")};
  plan.dns = {*net::IpAddr::parse("10.8.0.1")};
  plan.mtu = 1420;
  EXPECT_EQ(plan_report(plan),
            "WOULD APPLY:\n"
            "  addresses    [10.8.0.2/24]\n"
            "  ipv4 peer    None\n"
            "  full tunnel  true\n"
            "  extra routes [10.9.0.0/16]\n"
            "  dns          [10.8.0.1]\n"
            "  mtu          Some(1420)\n");
}

TEST(NegotiateReport, ResolverListAppendsNewPushedIpv4Resolvers) {
  netconfig::NetworkPlan plan;
  plan.dns = {*net::IpAddr::parse("10.8.0.1"), *net::IpAddr::parse("fd00::53"), *net::IpAddr::parse("10.8.0.2")};
  openvpn::OpenVpnProfile pushed;
  pushed.dns_servers = {*net::IpAddr::parse("10.8.0.2"), *net::IpAddr::parse("fd00::1"),
                        *net::IpAddr::parse("9.9.9.9"), *net::IpAddr::parse("9.9.9.9")};
  EXPECT_EQ(probe_resolver_list(plan, pushed),
            (std::vector{Ipv4Addr(10, 8, 0, 1), Ipv4Addr(10, 8, 0, 2), Ipv4Addr(9, 9, 9, 9)}));
  EXPECT_TRUE(probe_resolver_list({}, {}).empty());
}

TEST(NegotiateReport, TimeoutErrorCarriesTheCount) {
  // The 30-second bound is fixed in the text, and only the datagram count varies.
  EXPECT_EQ(fmt::format("{}", negotiation_timeout_error(0)), "negotiation timed out after 30s (0 datagrams received)");
  EXPECT_EQ(fmt::format("{}", negotiation_timeout_error(17)),
            "negotiation timed out after 30s (17 datagrams received)");
}

}  // namespace
}  // namespace tarnlink::cli
