// The batches a pump's data threads move per wake-up, over the buffers the
// thread allocated once: the datagrams queued on the socket taken in one
// receive, the datagrams a thread sealed sent with as few system calls as
// the socket allows (on Linux one sendmmsg, each run of equal-sized
// datagrams one segmented message), and the packets it opened written to
// the TUN device together (on Linux consecutive segments of one TCP stream
// joined into one super-packet). Both tunnels' pumps use them; nothing here
// allocates or locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "device/pump_threads.hpp"
#include "platform/tun.hpp"
#include "platform/udp.hpp"

namespace tarnlink::tunnel {

// The most datagrams or packets one batch holds.
inline constexpr std::size_t kMaxPumpBatch = platform::kMaxUdpBatch;

using PacketView = std::span<const std::uint8_t>;

// Views of up to N datagrams or packets, in order, into a thread's buffers.
template <std::size_t N>
class PacketBatch {
  static_assert(N <= kMaxPumpBatch);

 public:
  void push(PacketView p) { items_[size_++] = p; }
  bool full() const { return size_ == N; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::span<const PacketView> view() const { return {items_.data(), size_}; }
  void clear() { size_ = 0; }

 private:
  std::array<PacketView, N> items_{};
  std::size_t size_ = 0;
};

// Receive slots over the thread's buffers `first`, `first + 1`, ...
template <std::size_t N>
std::array<platform::RecvSlot, N> receive_slots(PumpBuffers& buffers, std::size_t first = 0) {
  std::array<platform::RecvSlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) slots[i].buffer = buffers[first + i];
  return slots;
}

// Sends the datagrams in order on the connected socket, as few system calls
// as it allows. Each that cannot go out is told to `on_error` (the caller's
// log line) and the rest still go.
void send_datagrams(platform::UdpSocket& socket, std::span<const PacketView> datagrams,
                    void (*on_error)(const Error& error));

// What writing a batch to the TUN device came to.
struct TunWriteOutcome {
  std::uint64_t bytes = 0;   // of the packets written
  std::size_t failed = 0;    // packets not written
  std::optional<Error> error;  // the last write's that failed
};

// Writes the packets (at most kMaxPumpBatch) to the device in order.
TunWriteOutcome write_packets(platform::TunDevice& device, std::span<const PacketView> packets);

}  // namespace tarnlink::tunnel
