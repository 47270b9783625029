// What every benchmark needs: a simulated machine of N kestrel devices, a session through the
// exports, a raw Win32 handle on one device, and the check that nothing is left open.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "include/kestrel.h"
#include "simwin/windows.h"

namespace kestrelBench {

// N kestrel devices, 32 per PCI bridge below one root bridge (at most 256 by this layout);
// request logging off, since it is a test facility and would add its own copies to every request.
// Returns the instance IDs in enumeration order. requestLatencyUs: what every request waits in
// the simulated driver (simwin keeps short waits to the microsecond).
std::vector<std::string> installDevices(std::size_t count, uint32_t requestLatencyUs = 0);

// The identifier the library gives device `index` of installDevices.
uint16_t identifierOf(std::size_t index);

// Records the process's idle state (the library loaded, its locks made) once at start.
void recordIdleState();
// Marks the benchmark as failed when simwin holds more than in the idle state.
void expectIdle(benchmark::State& state);

// A session through the exports, closed on destruction.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  uint32_t handle() const { return handle_; }
  bool ok() const { return status_ == KESTREL_OK; }
  int32_t status() const { return status_; }

 private:
  uint32_t handle_ = 0;
  int32_t status_ = KESTREL_OK;
};

// A device opened by the application itself, as the library opens it (overlapped handle, one
// synchronous DeviceIoControl per request with an OVERLAPPED on the stack).
class RawDevice {
 public:
  explicit RawDevice(const std::string& instanceId);
  ~RawDevice();
  RawDevice(const RawDevice&) = delete;
  RawDevice& operator=(const RawDevice&) = delete;
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }

  // Each returns the driver's status, or the Win32 error (positive) when the call fails.
  int32_t getU32(uint32_t attribute, uint32_t* value);
  int32_t setU32(uint32_t attribute, uint32_t value);
  int32_t getText(uint32_t attribute, char* value, uint32_t* size);

 private:
  int32_t get(uint32_t attribute, void* value, uint32_t* size);
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace kestrelBench
