// The TUN device layer: a layer-3 virtual adapter whose packets the program
// reads and writes itself. On Windows it is a Wintun adapter with a packet
// session (wintun.dll beside the executable); on Linux a /dev/net/tun
// interface in TUN mode without packet information.
//
// Receive and send may run on different threads at once. The interruptible
// receive waits on the device and an `InterruptEvent` together and returns
// an error of the kind "interrupted" as soon as the event is signalled.
//
// Operations return `Result<T>`; `is_permission_denied` and `is_interrupted`
// tell apart the kinds of failure a caller acts on.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/net.hpp"

namespace tarnlink::platform {

// Where the layer's runtime lives: wintun.dll beside the executable on
// Windows, the device node /dev/net/tun on Linux. Fails only when the
// executable's own path cannot be read.
Result<std::filesystem::path> tun_runtime_path();
// Whether the runtime is present at that path (a regular file on Windows,
// a character device on Linux; a directory never counts).
bool tun_runtime_present(const std::filesystem::path& path);

struct TunSettings {
  std::string name;                    // the interface alias
  std::filesystem::path runtime;       // from tun_runtime_path()
  uint16_t mtu = 0;                    // IPv4 and IPv6; the caller's
  uint32_t ring_capacity = 0x800000;   // Wintun ring; unused on Linux
  uint32_t metric = 1;                 // interface metric (automatic metric off)
  net::Ipv4Addr address;
  uint8_t prefix_len = 32;
};

// A manual-reset event, created unsignalled. Once signalled it stays so and
// wakes every interruptible receive that waits on it, now and later.
class InterruptEvent {
 public:
  InterruptEvent(const InterruptEvent&) = delete;
  InterruptEvent& operator=(const InterruptEvent&) = delete;
  ~InterruptEvent();

  static Result<std::shared_ptr<InterruptEvent>> create();
  Result<void> signal();

 private:
  friend class TunDevice;
  explicit InterruptEvent(intptr_t h) : handle_(h) {}
  bool signalled() const { return signalled_.load(std::memory_order_acquire); }
  intptr_t handle_ = -1;
  // Set before the OS object is signalled, so that a receive can see the
  // event without a system call.
  std::atomic<bool> signalled_{false};
};

class TunDevice;

// A received packet lent by the device: on Windows a slot of the Wintun
// receive ring, on Linux the device's receive buffer. It stays valid until
// released (or destroyed); one receive thread holds at most one at a time.
class ReceivedPacket {
 public:
  ReceivedPacket() = default;
  ReceivedPacket(const ReceivedPacket&) = delete;
  ReceivedPacket& operator=(const ReceivedPacket&) = delete;
  ReceivedPacket(ReceivedPacket&& o) noexcept
      : device_(std::exchange(o.device_, nullptr)), data_(std::exchange(o.data_, {})) {}
  ReceivedPacket& operator=(ReceivedPacket&& o) noexcept {
    if (this != &o) {
      release();
      device_ = std::exchange(o.device_, nullptr);
      data_ = std::exchange(o.data_, {});
    }
    return *this;
  }
  ~ReceivedPacket() { release(); }

  std::span<const uint8_t> data() const { return data_; }
  size_t size() const { return data_.size(); }
  // Gives the slot back; the data is gone afterwards.
  void release();

 private:
  friend class TunDevice;
  ReceivedPacket(TunDevice* device, std::span<uint8_t> data) : device_(device), data_(data) {}
  TunDevice* device_ = nullptr;
  std::span<uint8_t> data_;
};

// Room for one packet to send, allocated in place (a slot of the Wintun
// send ring; on Linux a buffer of the sending thread) with `kTunHeadroom`
// bytes in front on Linux, where the layer puts its device header at commit.
// Fill `data()` and commit; a slot dropped uncommitted sends nothing.
class SendPacket {
 public:
  SendPacket() = default;
  SendPacket(const SendPacket&) = delete;
  SendPacket& operator=(const SendPacket&) = delete;
  SendPacket(SendPacket&& o) noexcept
      : device_(std::exchange(o.device_, nullptr)), data_(std::exchange(o.data_, {})) {}
  SendPacket& operator=(SendPacket&& o) noexcept {
    if (this != &o) {
      discard();
      device_ = std::exchange(o.device_, nullptr);
      data_ = std::exchange(o.data_, {});
    }
    return *this;
  }
  ~SendPacket() { discard(); }

  std::span<uint8_t> data() { return data_; }
  size_t size() const { return data_.size(); }
  // Hands the packet to the OS.
  Result<void> commit();

 private:
  friend class TunDevice;
  SendPacket(TunDevice* device, std::span<uint8_t> data) : device_(device), data_(data) {}
  void discard();
  TunDevice* device_ = nullptr;
  std::span<uint8_t> data_;
};

// Bytes free in front of a send slot on Linux (none in a Wintun ring).
inline constexpr size_t kTunHeadroom = 64;
// The largest packet a device hands out or takes. On Linux the device may
// hand TCP streams over in super-packets, which receive cuts back into
// ordinary packets: the one lent before is gone when the next is received.
inline constexpr size_t kTunMaxPacket = 0xFFFF;

class TunDevice {
 public:
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  ~TunDevice();

  // Creates the adapter with its address, prefix length and MTU, and brings
  // it up. A refusal for lack of rights is an error for which
  // is_permission_denied() holds. The adapter is removed when the device is
  // destroyed.
  static Result<std::unique_ptr<TunDevice>> create(const TunSettings& settings);

  // The adapter's interface alias.
  Result<std::string> interface_name() const;

  // Waits for one packet and lends it.
  Result<ReceivedPacket> receive();
  // The same, but ends with an "interrupted" error (is_interrupted()) as
  // soon as `event` is signalled, also while a packet is waiting.
  Result<ReceivedPacket> receive(const InterruptEvent& event);
  // Lends a packet only if one is already waiting; nullopt, without a wait,
  // when none is. Lets a reader gather what is queued before it acts.
  Result<std::optional<ReceivedPacket>> try_receive();
  // Room for a packet of `size` bytes (at most kTunMaxPacket).
  Result<SendPacket> allocate_send(size_t size);
  // Copies one whole packet into a send slot and commits it; answers the
  // bytes taken.
  Result<size_t> send(std::span<const uint8_t> packet);
  // Writes whole packets in order, with as few system calls as the device
  // allows: on Linux consecutive segments of one TCP stream go in as one
  // super-packet. `written[i]` tells whether packet i went out; the error
  // is the last write's that failed. One thread at a time.
  Result<void> send_batch(std::span<const std::span<const uint8_t>> packets, std::span<bool> written);

 private:
  friend class ReceivedPacket;
  friend class SendPacket;
  struct State;
  explicit TunDevice(std::unique_ptr<State> state);
  Result<ReceivedPacket> wait_and_receive(const InterruptEvent* event);
  void release_received(std::span<uint8_t> data);
  Result<void> commit_send(std::span<uint8_t> data);
  void discard_send(std::span<uint8_t> data);
  std::unique_ptr<State> state_;
};

inline void ReceivedPacket::release() {
  if (device_ != nullptr) device_->release_received(data_);
  device_ = nullptr;
  data_ = {};
}

inline Result<void> SendPacket::commit() {
  if (device_ == nullptr) return fail("tun: send slot already used");
  TunDevice* d = std::exchange(device_, nullptr);
  return d->commit_send(std::exchange(data_, {}));
}

inline void SendPacket::discard() {
  if (device_ != nullptr) device_->discard_send(data_);
  device_ = nullptr;
  data_ = {};
}

inline Result<size_t> TunDevice::send(std::span<const uint8_t> packet) {
  auto slot = TL_TRY(allocate_send(packet.size()));
  std::copy(packet.begin(), packet.end(), slot.data().begin());
  TL_TRY(slot.commit());
  return packet.size();
}

bool is_permission_denied(const Error& e);
bool is_interrupted(const Error& e);

}  // namespace tarnlink::platform
