#include <chrono>

#include "commands.h"
#include "firmware_file.h"
#include "session.h"

namespace kestrelctl {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Json runFirmwareLoad(const Invocation& invocation) {
  // The file is checked before any device is touched.
  std::vector<uint8_t> image = readFirmwareFile(invocation.file);
  Session session;
  OpenDevice device(session, invocation.device);
  Clock::time_point start = Clock::now();
  device.loadFirmware(invocation.value1, invocation.value2, image);
  double seconds = secondsSince(start);
  Json result{{"command", "firmware load"},
              {"device", deviceJson(device.identifier())},
              {"file", invocation.file},
              {"values", {invocation.value1, invocation.value2}},
              {"bytesSent", image.size()},
              {"seconds", seconds}};
  if (invocation.applyAfterLoad) {
    start = Clock::now();
    device.applyFirmware(invocation.applyValue);
    result["applied"] = {{"value", invocation.applyValue}, {"seconds", secondsSince(start)}};
  }
  return result;
}

Json runFirmwareApply(const Invocation& invocation) {
  Session session;
  OpenDevice device(session, invocation.device);
  Clock::time_point start = Clock::now();
  device.applyFirmware(invocation.applyValue);
  double seconds = secondsSince(start);
  return Json{{"command", "firmware apply"},
              {"device", deviceJson(device.identifier())},
              {"value", invocation.applyValue},
              {"seconds", seconds}};
}

}  // namespace kestrelctl
