#include "simwin/machine/faults.h"

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "simwin/machine.h"
#include "simwin/machine/remote.h"

namespace simwin {
namespace detail {

// Until the process has chosen its machine (remote.h), and until that machine is set up, every
// call takes the slow path; only the calls that need the machine wait for the second.
constexpr unsigned kUndecided = 8;
constexpr unsigned kSetUpBits = kUndecided | kNoMachine;
std::atomic<unsigned> gFaultsActive{kSetUpBits};

namespace {

constexpr std::size_t kFnCount = static_cast<std::size_t>(Fn::count);

// Same order as Fn.
constexpr std::array<const char*, kFnCount> kNames = {
    "GetLastError", "SetLastError",
    "SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA",
    "SetupDiOpenDevRegKey", "SetupDiDestroyDeviceInfoList", "SetupDiGetDeviceRegistryPropertyA",
    "SetupDiOpenDeviceInfoA",
    "CM_Get_Parent", "CM_Get_Child", "CM_Get_Sibling", "CM_Get_Device_IDA",
    "RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey",
    "CreateFileA", "DeviceIoControl", "ReadFile", "WriteFile", "GetOverlappedResult", "CancelIoEx", "CloseHandle",
    "CreateEventA", "SetEvent", "ResetEvent", "WaitForSingleObject", "GetExitCodeThread", "_beginthreadex",
    "InitializeCriticalSection", "InitializeCriticalSectionEx", "EnterCriticalSection", "LeaveCriticalSection",
    "DeleteCriticalSection",
    "OutputDebugStringA", "IsDebuggerPresent", "DebugBreak",
    "TryEnterCriticalSection", "SwitchToThread",
    "WaitOnAddress", "WakeByAddressSingle", "WakeByAddressAll", "QueryPerformanceCounter", "QueryPerformanceFrequency",
    "GetCurrentProcess", "GetProcessAffinityMask", "GetCurrentThreadId", "GetModuleHandleExA", "FreeLibrary",
    "FreeLibraryAndExitThread",
};

bool isConfigManagerCall(Fn fn) {
  return fn == Fn::CM_Get_Parent || fn == Fn::CM_Get_Child || fn == Fn::CM_Get_Sibling || fn == Fn::CM_Get_Device_IDA;
}

bool infallible(Fn fn) {
  switch (fn) {
    case Fn::GetLastError:
    case Fn::SetLastError:
    case Fn::InitializeCriticalSection:
    case Fn::EnterCriticalSection:
    case Fn::LeaveCriticalSection:
    case Fn::DeleteCriticalSection:
    case Fn::OutputDebugStringA:
    case Fn::IsDebuggerPresent:
    case Fn::DebugBreak:
    case Fn::TryEnterCriticalSection:
    case Fn::SwitchToThread:
    case Fn::WakeByAddressSingle:
    case Fn::WakeByAddressAll:
    case Fn::QueryPerformanceCounter:
    case Fn::QueryPerformanceFrequency:
    case Fn::GetCurrentProcess:
    case Fn::GetCurrentThreadId:
    case Fn::FreeLibraryAndExitThread:
      return true;
    default:
      return false;
  }
}

struct Armed {
  unsigned skip = 0;
  unsigned count = 0;
  DWORD error = 0;
};

struct FaultState {
  std::mutex mutex;
  std::array<Armed, kFnCount> armed{};
  unsigned armedCount = 0;  // functions with count > 0
  bool recording = false;
  bool decided = false;
  bool machineReady = false;
  std::vector<const char*> recorded;
};

// On the shared machine: the calls the server has armed, one bit per Fn.
std::atomic<uint64_t> gRemoteArmed{0};
static_assert(kFnCount <= 64, "one bit per function");

FaultState*& statePointer() {
  static FaultState* s = new FaultState;  // used from static destructors of other libraries
  return s;
}
// Made at load, as everything a fork's child replaces (machine.cpp).
[[maybe_unused]] const bool kFaultStateMadeAtLoad = statePointer() != nullptr;

FaultState& state() { return *statePointer(); }

// Caller holds the mutex.
void publish(FaultState& s) {
  gFaultsActive.store((s.recording ? 1u : 0u) | (s.armedCount > 0 ? 2u : 0u) |
                          (gRemoteArmed.load(std::memory_order_acquire) != 0 ? 4u : 0u) | (s.decided ? 0u : kUndecided) |
                          (s.machineReady ? 0u : kNoMachine),
                      std::memory_order_release);
}

Fn fnByName(const std::string& name) {
  for (std::size_t i = 0; i < kFnCount; ++i) {
    if (name == kNames[i]) return static_cast<Fn>(i);
  }
  throw std::invalid_argument("simwin: no Win32 function named \"" + name + "\"");
}

}  // namespace

DWORD enterCallSlow(Fn fn) {
  const unsigned active = gFaultsActive.load(std::memory_order_acquire);
  if (active & kSetUpBits) {
    // A machine that cannot be set up fails the calls that need it, and only those; each of them
    // tries again, so a mended environment (a server started, a file fixed) is found.
    const bool machine = needsMachine(fn);
    if ((active & kUndecided) || machine) {
      if (DWORD e = remote::setUp(machine)) return isConfigManagerCall(fn) ? DWORD(CR_FAILURE) : e;
    }
    if ((gFaultsActive.load(std::memory_order_acquire) & ~kSetUpBits) == 0) return 0;
  }
  FaultState& s = state();
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.recording) s.recorded.push_back(kNames[static_cast<std::size_t>(fn)]);
    Armed& a = s.armed[static_cast<std::size_t>(fn)];
    if (a.count > 0) {
      if (a.skip > 0) {
        --a.skip;
        return 0;
      }
      DWORD error = a.error;
      if (--a.count == 0) {
        --s.armedCount;
        publish(s);
      }
      return error;
    }
  }
  // Armed on the shared machine: the server counts the call and says how it ends.
  if (gRemoteArmed.load(std::memory_order_acquire) & (uint64_t(1) << static_cast<unsigned>(fn))) {
    return remote::client().faultCheck(kNames[static_cast<std::size_t>(fn)]);
  }
  return 0;
}

void setUpDone(bool decided, bool machineReady) {
  FaultState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.decided = decided;
  s.machineReady = machineReady;
  publish(s);
}

void forgetFaultsAfterFork(std::vector<void*>& kept) {
  // Failures armed here and calls recorded belong to the parent; the child learns the server's.
  kept.push_back(statePointer());
  statePointer() = new FaultState;
  gRemoteArmed.store(0);
  gFaultsActive.store(kSetUpBits);
}

void setRemoteArmedCalls(const std::vector<std::string>& functions) {
  uint64_t mask = 0;
  for (const std::string& name : functions) {
    for (std::size_t i = 0; i < kFnCount; ++i) {
      if (name == kNames[i]) mask |= uint64_t(1) << i;
    }
  }
  FaultState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  gRemoteArmed.store(mask, std::memory_order_release);
  publish(s);
}

}  // namespace detail

void injectFailure(const std::string& function, DWORD error, unsigned count, unsigned skip) {
  detail::Fn fn = detail::fnByName(function);
  if (detail::infallible(fn)) throw std::invalid_argument("simwin: " + function + " cannot fail");
  if (error == 0 && count > 0) throw std::invalid_argument("simwin: an injected failure needs a non-zero error");
  if (detail::remote::isClient()) {
    // Armed in the server, for every process on the machine.
    wire::Fail request;
    request.function = function;
    request.error = error;
    request.count = count;
    request.skip = skip;
    detail::remote::client().ask<wire::Fail, wire::Done>(request);
    return;
  }
  detail::FaultState& s = detail::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  detail::Armed& a = s.armed[static_cast<std::size_t>(fn)];
  if (a.count > 0) --s.armedCount;
  a = detail::Armed{skip, count, error};
  if (a.count > 0) ++s.armedCount;
  detail::publish(s);
}

void clearInjectedFailures() {
  if (detail::remote::isClient()) {
    detail::remote::client().ask<wire::ClearFaults, wire::Done>(wire::ClearFaults());
    return;
  }
  detail::FaultState& s = detail::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.armed.fill(detail::Armed{});
  s.armedCount = 0;
  detail::publish(s);
}

bool canInjectFailure(const std::string& function) { return !detail::infallible(detail::fnByName(function)); }

void startCallRecording() {
  detail::FaultState& s = detail::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.recorded.clear();
  s.recording = true;
  detail::publish(s);
}

std::vector<std::string> stopCallRecording() {
  detail::FaultState& s = detail::state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.recording = false;
  detail::publish(s);
  std::vector<std::string> names(s.recorded.begin(), s.recorded.end());
  s.recorded.clear();
  return names;
}

}  // namespace simwin
