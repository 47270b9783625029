// How long the simulated device takes: a machine description may make a device as slow as a
// real one (a fixed time per request, and a firmware load at a given rate). Its requests are then
// served one at a time, as by a real device's queue. A wait is kept to the microsecond, so that a
// latency of 1 or 2 us can stand for a kernel round trip on real hardware: a sleep of this system
// overshoots by about 70 us whatever its length (timer slack and wake-up, measured on the
// development machine), so waits up to kBusyWaitBound busy-wait, and longer ones sleep until that
// bound before their end and busy-wait the rest.
#include <chrono>
#include <cstring>
#include <thread>

#include "simwin/driver/driver_state.h"

namespace simwin {
namespace detail {

namespace {

constexpr std::chrono::microseconds kBusyWaitBound(100);

void waitFor(std::chrono::microseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  if (wait > kBusyWaitBound) std::this_thread::sleep_for(wait - kBusyWaitBound);
  while (std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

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
  waitFor(wait);
  return turn;
}

}  // namespace detail
}  // namespace simwin
