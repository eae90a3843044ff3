// The TUN device layer: a layer-3 virtual adapter whose packets the program
// reads and writes itself. On Windows it is a Wintun adapter with a packet
// session (wintun.dll beside the executable); on Linux a /dev/net/tun
// interface in TUN mode without packet information.
//
// Receive and send may run on different threads at once. The interruptible
// receive waits on the device and an `InterruptEvent` together and returns
// an error of the kind "interrupted" as soon as the event is signalled.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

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
  uint16_t mtu = 1420;                 // IPv4 and IPv6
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

  // Waits for one packet and copies it into `buf`; answers its length. A
  // packet longer than `buf` is truncated to it.
  Result<size_t> receive(std::span<uint8_t> buf);
  // The same, but ends with an "interrupted" error (is_interrupted()) as
  // soon as `event` is signalled, also while a packet is waiting.
  Result<size_t> receive(std::span<uint8_t> buf, const InterruptEvent& event);
  // Hands one whole packet to the OS; answers the bytes taken.
  Result<size_t> send(std::span<const uint8_t> packet);

 private:
  TunDevice(intptr_t h, std::string name) : handle_(h), name_(std::move(name)) {}
  Result<size_t> wait_and_read(std::span<uint8_t> buf, const InterruptEvent* event);
  intptr_t handle_ = -1;
  std::string name_;
};

bool is_permission_denied(const Error& e);
bool is_interrupted(const Error& e);

}  // namespace tarnlink::platform
