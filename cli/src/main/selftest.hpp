// The loopback self-test: a TUN device made from a built-in configuration,
// a reflector thread that answers what the OS sends into it, and latency
// and throughput measured from an ordinary UDP socket aimed behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "device/device.hpp"

namespace tarnlink::cli {

struct ReflectorCounters {
  std::atomic<uint64_t> from_stack{0};
  std::atomic<uint64_t> icmp{0};
  std::atomic<uint64_t> udp{0};
  std::atomic<uint64_t> ignored{0};
  std::atomic<uint64_t> send_errors{0};
};

// The waits of the test; tests shorten them.
struct SelftestTimings {
  std::chrono::milliseconds settle{2000};
  std::chrono::milliseconds recv_timeout{1000};
  int throughput_seconds = 5;
  std::chrono::milliseconds grace{300};
  std::chrono::milliseconds manual_window{30000};
};

Result<void> run_selftest();
Result<void> run_selftest_with(const SelftestTimings& timings);

// Writes the lines, joined by line feeds, to selftest.txt in the temporary
// "tarnlink" folder (made when missing), replacing an earlier report;
// answers the file's path.
Result<std::filesystem::path> write_report(const std::vector<std::string>& lines);

// Prints the line and a line feed to standard output and keeps it.
void report_line(std::vector<std::string>& lines, std::string line);

// Rewrites one IPv4 packet in place into its answer: an ICMP echo request
// into its reply, a UDP datagram back to its sender. False when the packet
// is to be ignored.
bool reflect_packet(std::span<uint8_t> packet);

void reflect_loop(const device::TunDevicePtr& device, ReflectorCounters& counters);

}  // namespace tarnlink::cli
