// Win32 errors as the targets use them: the platform code table written out again (so the
// library's own table is checked against an independent copy), and the errors each call can
// plausibly fail with, which the fault schedules draw from.
#pragma once

#include <cstdint>
#include <vector>

#include "fuzz/support/win32Tap.h"

namespace kestrelFuzz {

namespace win32Error {
constexpr uint32_t kInvalidFunction = 1, kFileNotFound = 2, kAccessDenied = 5, kInvalidHandle = 6,
                   kNotEnoughMemory = 8, kInvalidData = 13, kNotReady = 21, kGenFailure = 31, kSharingViolation = 32,
                   kHandleEof = 38, kNotSupported = 50, kInvalidParameter = 87, kSemTimeout = 121,
                   kInsufficientBuffer = 122, kModNotFound = 126, kBusy = 170, kAlreadyExists = 183, kMoreData = 234,
                   kWaitTimeout = 258, kNoMoreItems = 259, kInsufficientPower = 639, kOperationAborted = 995,
                   kIoPending = 997, kIoDevice = 1117, kNotFound = 1168, kInternalError = 1359,
                   kNoSystemResources = 1450, kTimeout = 1460, kDeviceRemoved = 1617, kInvalidUserBuffer = 1784,
                   kKeyDoesNotExist = 0xE0000204, kNoSuchDevinst = 0xE000020B;
// CONFIGRET values.
constexpr uint32_t kCrInvalidDevnode = 0x05, kCrNoSuchDevnode = 0x0D, kCrFailure = 0x13, kCrBufferSmall = 0x1A;
}  // namespace win32Error

// The platform code of a Win32 error (0 for none; +52011 for a request left pending).
inline int32_t platformCode(uint32_t error) {
  using namespace win32Error;
  switch (error) {
    case 0: return 0;
    case kIoPending: return 52011;
    case kNotEnoughMemory: case kNoSystemResources: return -52000;
    case kNotSupported: case kInvalidFunction: return -52002;
    case kGenFailure: case kIoDevice: return -52003;
    case kInvalidParameter: return -52005;
    case kFileNotFound: case kKeyDoesNotExist: return -52006;
    case kSemTimeout: case kWaitTimeout: return -52007;
    case kInternalError: return -52008;
    case kAccessDenied: return -52009;
    case kNotReady: return -52010;
    case kHandleEof: return -52012;
    case kAlreadyExists: return -52013;
    case kInsufficientBuffer: return -52019;
    case kDeviceRemoved: return -52020;
    case kInsufficientPower: return -52021;
    case kBusy: return -52031;
    default: return -52003;
  }
}

// Errors worth failing fn with: what it documents, what the system runs short of, and one that
// the table knows nothing of. ERROR_IO_PENDING is left out: a failed call leaves nothing pending,
// so waiting for it would never end.
inline const std::vector<uint32_t>& plausibleErrors(Win32 fn) {
  using namespace win32Error;
  static const std::vector<uint32_t> tables[kWin32Count] = {
      /* SetupDiGetClassDevsA */ {kNotEnoughMemory, kInvalidParameter, kNoSystemResources, kNotReady},
      /* SetupDiEnumDeviceInterfaces */ {kNoMoreItems, kNotEnoughMemory, kInvalidParameter, kInvalidHandle},
      /* SetupDiGetDeviceInterfaceDetailA */ {kInsufficientBuffer, kNotEnoughMemory, kInvalidParameter, kInvalidUserBuffer},
      /* SetupDiOpenDevRegKey */ {kKeyDoesNotExist, kAccessDenied, kNotEnoughMemory, kInvalidParameter},
      /* SetupDiDestroyDeviceInfoList */ {kInvalidHandle},
      /* SetupDiGetDeviceRegistryPropertyA */ {kInvalidData, kInsufficientBuffer, kInvalidParameter},
      /* SetupDiOpenDeviceInfoA */ {kNoSuchDevinst, kNotEnoughMemory},
      /* CM_Get_Parent */ {kCrNoSuchDevnode, kCrInvalidDevnode, kCrFailure},
      /* CM_Get_Child */ {kCrNoSuchDevnode, kCrInvalidDevnode, kCrFailure},
      /* CM_Get_Sibling */ {kCrNoSuchDevnode, kCrInvalidDevnode, kCrFailure},
      /* CM_Get_Device_IDA */ {kCrBufferSmall, kCrInvalidDevnode, kCrFailure},
      /* RegOpenKeyExA */ {kFileNotFound, kAccessDenied, kNotEnoughMemory},
      /* RegQueryValueExA */ {kFileNotFound, kMoreData, kAccessDenied, kInvalidParameter},
      /* RegCloseKey */ {kInvalidHandle},
      /* CreateFileA */ {kFileNotFound, kAccessDenied, kSharingViolation, kNoSystemResources, kBusy, kDeviceRemoved},
      /* DeviceIoControl */ {kGenFailure, kDeviceRemoved, kInvalidFunction, kBusy, kIoDevice, kNotSupported, kNotReady,
                             kInsufficientPower, kSemTimeout, kInternalError, kHandleEof, kAlreadyExists},
      /* ReadFile */ {kGenFailure, kDeviceRemoved, kInvalidFunction, kIoDevice, kHandleEof},
      /* WriteFile */ {kGenFailure, kDeviceRemoved, kInvalidFunction, kIoDevice, kNotReady},
      /* GetOverlappedResult */ {},
      /* CancelIoEx */ {kNotFound, kInvalidHandle},
      /* CloseHandle */ {kInvalidHandle},
      /* CreateEventA */ {kNotEnoughMemory, kNoSystemResources},
      /* SetEvent */ {},
      /* WaitForSingleObject */ {kInvalidHandle, kWaitTimeout},
      /* _beginthreadex */ {kNotEnoughMemory, kNoSystemResources},
      /* GetModuleHandleExA */ {kModNotFound, kInvalidParameter},
      /* FreeLibrary */ {kInvalidHandle},
      /* InitializeCriticalSectionEx */ {kNotEnoughMemory},
      /* GetProcessAffinityMask */ {kAccessDenied, kInvalidParameter},
      /* WaitOnAddress */ {kTimeout},
  };
  return tables[static_cast<std::size_t>(fn)];
}

}  // namespace kestrelFuzz
