// Fault injection and call recording: every Win32 entry point of simwin announces itself here.
#pragma once

#include <atomic>

#include "simwin/windows.h"

namespace simwin {
namespace detail {

enum class Fn : unsigned {
  GetLastError, SetLastError,
  SetupDiGetClassDevsA, SetupDiEnumDeviceInterfaces, SetupDiGetDeviceInterfaceDetailA,
  SetupDiOpenDevRegKey, SetupDiDestroyDeviceInfoList, SetupDiGetDeviceRegistryPropertyA,
  SetupDiOpenDeviceInfoA,
  CM_Get_Parent, CM_Get_Child, CM_Get_Sibling, CM_Get_Device_IDA,
  RegOpenKeyExA, RegQueryValueExA, RegCloseKey,
  CreateFileA, DeviceIoControl, ReadFile, WriteFile, GetOverlappedResult, CancelIoEx, CloseHandle,
  CreateEventA, SetEvent, ResetEvent, WaitForSingleObject, GetExitCodeThread, beginthreadex,
  InitializeCriticalSection, InitializeCriticalSectionEx, EnterCriticalSection, LeaveCriticalSection,
  DeleteCriticalSection,
  OutputDebugStringA, IsDebuggerPresent, DebugBreak,
  TryEnterCriticalSection, SwitchToThread,
  WaitOnAddress, WakeByAddressSingle, WakeByAddressAll, QueryPerformanceCounter, QueryPerformanceFrequency,
  GetCurrentProcess, GetProcessAffinityMask, GetCurrentThreadId, GetModuleHandleExA, FreeLibrary,
  FreeLibraryAndExitThread,
  count
};

// Non-zero while recording, while any failure is armed, until the process has chosen its machine
// and until that machine is set up; keeps the common path to one load.
extern std::atomic<unsigned> gFaultsActive;
// The bit of gFaultsActive that only the calls that need the machine look at.
constexpr unsigned kNoMachine = 16;

// The calls that reach the machine without a handle to something of it.
constexpr bool needsMachine(Fn fn) {
  return fn == Fn::SetupDiGetClassDevsA || fn == Fn::SetupDiOpenDeviceInfoA || fn == Fn::CM_Get_Parent ||
         fn == Fn::CM_Get_Child || fn == Fn::CM_Get_Sibling || fn == Fn::CM_Get_Device_IDA || fn == Fn::CreateFileA;
}

DWORD enterCallSlow(Fn fn);

// Records the call and answers the error to fail it with, or 0 to run it.
inline DWORD enterCall(Fn fn) {
  if ((gFaultsActive.load(std::memory_order_acquire) & (needsMachine(fn) ? ~0u : ~kNoMachine)) == 0) return 0;
  return enterCallSlow(fn);
}

}  // namespace detail
}  // namespace simwin
