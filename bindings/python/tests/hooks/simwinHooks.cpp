// What the Python tests reach of the simulated machine that the library runs on, as C functions
// for ctypes (simwin's control API is C++). Devices are named by their index in
// simwin::kestrelDevices(). Every function returns 0, or -1 when it failed (an unknown device,
// a control call that threw); nothing throws across the C boundary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "simwin/machine.h"

namespace {

template <typename Action>
int guarded(Action action) {
  try {
    action();
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string deviceAt(std::size_t index) { return simwin::kestrelDevices().at(index); }

}  // namespace

extern "C" {

// What is still open: files, events, threads, registry keys, device sets, critical sections,
// pending requests, in that order.
__attribute__((visibility("default"))) int kestrel_test_open_counts(std::size_t* counts) {
  return guarded([&] {
    simwin::OpenCounts c = simwin::openCounts();
    const std::size_t values[] = {c.files, c.events, c.threads, c.registryKeys, c.deviceInfoSets,
                                  c.criticalSections, c.pendingRequests};
    std::memcpy(counts, values, sizeof values);
  });
}

__attribute__((visibility("default"))) std::size_t kestrel_test_device_count() {
  try {
    return simwin::kestrelDevices().size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The index of the device whose serial number attribute is `serial`, or -1.
__attribute__((visibility("default"))) long kestrel_test_find_serial(const char* serial) {
  try {
    std::vector<std::string> devices = simwin::kestrelDevices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      std::string value;
      if (simwin::driver(devices[i]).attributeText(1, value) && value == serial) return static_cast<long>(i);
    }
  } catch (const std::exception&) {
  }
  return -1;
}

__attribute__((visibility("default"))) int kestrel_test_unplug(std::size_t index) {
  return guarded([&] { simwin::unplug(deviceAt(index)); });
}

__attribute__((visibility("default"))) int kestrel_test_plug(std::size_t index) {
  return guarded([&] { simwin::plug(deviceAt(index)); });
}

__attribute__((visibility("default"))) int kestrel_test_script_reply(std::size_t index, int32_t status,
                                                                      uint32_t reportedSize) {
  return guarded([&] { simwin::driver(deviceAt(index)).scriptReply(status, reportedSize); });
}

__attribute__((visibility("default"))) int kestrel_test_script_call_failure(std::size_t index, uint32_t error) {
  return guarded([&] { simwin::driver(deviceAt(index)).scriptCallFailure(error); });
}

__attribute__((visibility("default"))) int kestrel_test_clear_script(std::size_t index) {
  return guarded([&] { simwin::driver(deviceAt(index)).clearScript(); });
}

// Requests that reached the drivers of every kestrel device since the last clear.
__attribute__((visibility("default"))) std::size_t kestrel_test_request_count() {
  std::size_t requests = 0;
  try {
    for (const std::string& device : simwin::kestrelDevices()) requests += simwin::requestLog(device).size();
  } catch (const std::exception&) {
  }
  return requests;
}

__attribute__((visibility("default"))) void kestrel_test_clear_request_logs() {
  try {
    simwin::clearRequestLogs();
  } catch (const std::exception&) {
  }
}

// The last request's first input bytes (at most 64) to `input`, their number to `size`.
__attribute__((visibility("default"))) int kestrel_test_last_request(std::size_t index, uint32_t* code,
                                                                      unsigned char* input, std::size_t* size) {
  return guarded([&] {
    std::vector<simwin::LoggedRequest> log = simwin::requestLog(deviceAt(index));
    if (log.empty()) throw std::out_of_range("no request");
    const simwin::LoggedRequest& last = log.back();
    *code = last.code;
    *size = last.input.size();
    std::memcpy(input, last.input.data(), last.input.size());
  });
}

}  // extern "C"
