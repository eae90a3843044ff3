// What the start tests of both runtimes keep of the steps their stand-ins
// take: each step notes itself, and the one named fails.
#pragma once

#include <string>
#include <vector>

#include "device/device.hpp"

namespace tarnlink::testing {

using Events = std::vector<std::string>;

struct StepRecorder {
  Events events;
  std::string failing;  // the step that fails, if any
  void note(const std::string& e) { events.push_back(e); }
  bool fails(const std::string& step) const { return failing == step; }
};

// A TUN device stand-in whose release is noted as "close device".
inline device::TunDevicePtr recorded_device(StepRecorder& r) {
  return device::TunDevicePtr(nullptr, [&r](platform::TunDevice*) { r.note("close device"); });
}

}  // namespace tarnlink::testing
