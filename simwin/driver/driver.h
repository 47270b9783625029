// The simulated kestrel kernel driver: one instance per kestrel device of the machine.
// simwin's DeviceIoControl, ReadFile and WriteFile hand every request that reaches the device to
// dispatch(); the driver finishes it through the completion callback, at once (before dispatch
// returns) or later from another thread (the request is then pending, as the asynchronous call's
// start request is, or a read with nothing to read).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "simwin/windows.h"

namespace simwin {
namespace detail {

struct DriverState;

// What a device tells its driver about itself; the machine description fills it.
struct DriverIdentity {
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  std::string serialNumber;     // empty: derived from the location
  std::string model;            // empty: the driver's default model name
  std::string firmwareVersion;  // empty: the driver's default version
  uint32_t linkWidth = 0;       // lanes; 0: the driver's default
  bool readWrite = false;       // the driver takes ReadFile and WriteFile (else ERROR_INVALID_FUNCTION)
};

class CallerMemory;

// Which I/O function a request came from.
enum class IoMajor { deviceControl, read, write };

// read: output/outputSize are the caller's buffer; write: input/inputSize; code is 0 for both.
struct IoRequest {
  IoMajor major = IoMajor::deviceControl;
  DWORD code = 0;
  const void* input = nullptr;
  DWORD inputSize = 0;
  void* output = nullptr;
  DWORD outputSize = 0;
  uint64_t file = 0;                 // the open file the request came through (for cancellation)
  const void* overlapped = nullptr;  // the caller's OVERLAPPED, which names the request to CancelIoEx
  CallerMemory* memory = nullptr;    // the caller's memory and events (callerMemory.h); null: this process's
};

// error: 0 for success, else the Win32 error the caller's DeviceIoControl reports.
// bytes: bytes written to the output buffer.
using IoCompletion = std::function<void(DWORD error, DWORD bytes)>;

// Exported from libsimwin so that tests can drive it directly.
class SIMWIN_API KestrelDriver {
 public:
  explicit KestrelDriver(const DriverIdentity& identity);
  ~KestrelDriver();
  KestrelDriver(const KestrelDriver&) = delete;
  KestrelDriver& operator=(const KestrelDriver&) = delete;

  // Called for every request on the device (after simwin's own checks: valid handle, device
  // present, no injected failure). Calls done exactly once, possibly from another thread.
  void dispatch(const IoRequest& request, IoCompletion done);

  // CancelIoEx: finish the file's pending request of that OVERLAPPED (every pending request of
  // the file when overlapped is null) with ERROR_OPERATION_ABORTED, except a request that
  // ignores cancellation, which stays. Returns the number of requests found, ignored ones too.
  std::size_t cancel(uint64_t file, const void* overlapped);
  // The file's last handle is closed (cleanup): finish every request it still has pending,
  // those that ignore cancellation included, with ERROR_OPERATION_ABORTED.
  void cleanup(uint64_t file);
  // The device is being removed or the machine torn down: finish every pending request with
  // ERROR_DEVICE_REMOVED.
  void removeAll();
  // Requests the driver holds right now: starts of calls not yet stopped, reads and writes waiting.
  std::size_t pendingCount() const;

  // Scripting for tests: the next request that would be answered by the driver is instead
  // answered with this driver status code and reported size (get attribute: the size field;
  // other requests: only the code is used). Queued, one entry per request.
  void scriptReply(int32_t status, uint32_t reportedSize);
  // The next request fails as a call: DeviceIoControl returns FALSE with this Win32 error.
  void scriptCallFailure(DWORD error);
  // Drop every scripted entry.
  void clearScript();
  // While held, the four requests with a reply wait in dispatch before they are answered.
  void holdRequests(bool hold);
  std::size_t heldRequests() const;

  // Attribute access for tests and for the machine description (no request involved).
  bool attributeText(uint32_t attribute, std::string& value) const;
  bool attributeU32(uint32_t attribute, uint32_t& value) const;
  void setAttributeText(uint32_t attribute, const std::string& value);
  void setAttributeU32(uint32_t attribute, uint32_t value);
  // Firmware: the bytes staged by the last successful load, and what apply installed.
  std::size_t stagedFirmwareSize() const;
  uint64_t appliedFirmwareCount() const;

  // Everything the driver keeps (driver_state.h), for machine descriptions of the live machine.
  DriverState& state() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail
}  // namespace simwin
