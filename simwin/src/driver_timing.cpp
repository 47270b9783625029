// How long the simulated device takes: a machine description may make a device as slow as a
// real one (a fixed time per request, and a firmware load at a given rate). Its requests are then
// served one at a time, as by a real device's queue.
#include <chrono>
#include <cstring>
#include <thread>

#include "simwin/src/driver_state.h"

namespace simwin {
namespace detail {

std::unique_lock<std::mutex> takeTurn(DriverState& state, const IoRequest& request) {
  if (state.requestLatencyUs == 0 && state.firmwareLoadRate == 0) return std::unique_lock<std::mutex>();
  std::unique_lock<std::mutex> turn(state.queue);
  std::chrono::microseconds wait(state.requestLatencyUs);
  if (state.firmwareLoadRate != 0 && request.code == KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE && request.input != nullptr &&
      request.inputSize == sizeof(kestrelLoadFirmwareRequest)) {
    kestrelLoadFirmwareRequest load;
    std::memcpy(&load, request.input, sizeof load);
    // An image the driver refuses for its size is refused at once.
    if (load.size <= firmware::kMaxImageSize) {
      wait += std::chrono::microseconds(static_cast<uint64_t>(load.size) * 1000000u / state.firmwareLoadRate);
    }
  }
  std::this_thread::sleep_for(wait);
  return turn;
}

}  // namespace detail
}  // namespace simwin
