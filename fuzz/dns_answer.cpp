// The negotiate diagnostic's reading of a decrypted inner packet, whatever
// the server sends through the data channel: whether it is a DNS answer
// (and from whom), and the report line for it.
//
// Beyond not crashing: an answer is an IPv4 UDP packet of at least 28
// bytes, long enough for its header and ports, from port 53, and its
// source is the packet's; an ICMP echo reply is reported only for an IPv4
// ICMP packet of type 0.
#include "fuzz_support.hpp"
#include "main/negotiate.hpp"

using tarnlink::Bytes;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes packet(data, size);
  if (const auto from = tarnlink::cli::dns_answer_source(packet)) {
    FUZZ_CHECK(size >= 28 && data[0] >> 4 == 4 && data[9] == 17, "an answer that is no IPv4 UDP packet");
    const size_t header = size_t(data[0] & 0x0F) * 4;
    FUZZ_CHECK(size >= header + 4 && (data[header] << 8 | data[header + 1]) == 53, "an answer not from port 53");
    FUZZ_CHECK(*from == tarnlink::net::Ipv4Addr(data[12], data[13], data[14], data[15]), "another source");
  }
  const auto report = tarnlink::cli::describe_inner_packet(packet);
  if (report.echo_reply)
    FUZZ_CHECK(size >= 28 && data[0] >> 4 == 4 && data[9] == 1 && data[20] == 0, "an echo reply that is none");
  return 0;
}
