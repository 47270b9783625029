// The Win32 calls the library makes, seen from in front of simwin: this program exports its own
// definitions of them, so the library's calls bind here first and go on to simwin's. Each call
// of the library is recorded (what it worked on, what it made, whether it succeeded, its call
// site) and may be failed by the fault schedule: simwin fails it the documented way, armed for
// exactly that one call. The targets compare the record with what their models expect, close
// what a failed release left open, and learn which call sites a failure reached.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrelFuzz {

// The fallible Win32 functions the library's sources call, and the calls the models follow.
enum class Win32 : uint8_t {
  SetupDiGetClassDevsA,
  SetupDiEnumDeviceInterfaces,
  SetupDiGetDeviceInterfaceDetailA,
  SetupDiOpenDevRegKey,
  SetupDiDestroyDeviceInfoList,
  SetupDiGetDeviceRegistryPropertyA,
  SetupDiOpenDeviceInfoA,
  CM_Get_Parent,
  CM_Get_Child,
  CM_Get_Sibling,
  CM_Get_Device_IDA,
  RegOpenKeyExA,
  RegQueryValueExA,
  RegCloseKey,
  CreateFileA,
  DeviceIoControl,
  ReadFile,
  WriteFile,
  GetOverlappedResult,
  CancelIoEx,
  CloseHandle,
  CreateEventA,
  SetEvent,
  WaitForSingleObject,
  beginthreadex,
  GetModuleHandleExA,
  FreeLibrary,
  InitializeCriticalSectionEx,
  GetProcessAffinityMask,
  WaitOnAddress,
  count
};
constexpr std::size_t kWin32Count = static_cast<std::size_t>(Win32::count);

const char* nameOf(Win32 fn);
std::optional<Win32> win32Named(const std::string& name);
// Releases: a failure leaves their object open.
bool isRelease(Win32 fn);

// One call of the library, as it went.
struct TappedCall {
  Win32 fn = Win32::count;
  uintptr_t site = 0;     // return address in the library
  bool injected = false;  // failed by the schedule
  uint32_t error = 0;     // the injected error
  bool succeeded = false; // the call's own result
  uintptr_t object = 0;   // the handle, key, set or device instance it works on
  uintptr_t made = 0;     // the handle, key, set, thread or device instance it gives back
  uint32_t detail = 0;    // control code, member index, property, timeout, size; detail record form
  std::string text;       // path, subkey, value name or device instance ID
  unsigned thread = 0;    // which thread made it (tap::threadNumber)
};

// A fault: the next `count` calls of `fn` (after `skip` of them) fail with `error`.
struct Fault {
  Win32 fn = Win32::count;
  uint32_t skip = 0;
  uint32_t count = 1;
  uint32_t error = 0;
};

// What is armed, per function; the model walks a copy of it along the calls it expects.
class Schedule {
 public:
  void arm(const Fault& fault);
  void clear() { armed_ = {}; }
  // Whether the next call of fn (with its detail, see tap::failable) fails, and how; counts it.
  bool take(Win32 fn, uint32_t detail, uint32_t& error);
  bool anyArmed() const;

 private:
  struct Armed {
    uint32_t skip = 0, count = 0, error = 0;
  };
  std::array<Armed, kWin32Count> armed_{};
};

namespace tap {

// Whether a call can be failed: waits without a time-out on the library's own objects, the
// completion of a pending request and the worker's own event cannot.
bool failable(Win32 fn, uint32_t detail);

// The schedule that fails the library's calls from now on (replacing the previous one).
void setSchedule(const Schedule& schedule);
Schedule schedule();
void clearSchedule();

// Recording of the library's calls (all threads), in order.
void startRecording();
std::vector<TappedCall> takeRecorded();  // and goes on recording
void stopRecording();

// Closes what failed releases of the library left open (with nothing armed).
void releaseLeftovers();
std::size_t leftoverCount();

// While one lives, the calls of this thread are the target's own: passed on untouched.
class OwnCalls {
 public:
  OwnCalls();
  ~OwnCalls();
  OwnCalls(const OwnCalls&) = delete;
  OwnCalls& operator=(const OwnCalls&) = delete;

 private:
  bool outer_;
};

// A small number for the calling thread, unique while the process runs.
unsigned threadNumber();

// The call sites that an injected failure reached, as "file:line" of the library's sources.
// With KESTREL_FUZZ_SITES=path each new one is also appended to that file.
std::vector<std::string> failedSites();

}  // namespace tap
}  // namespace kestrelFuzz
