#include "tests/reliability/win32Faults.h"

#include <map>

#include "simwin/windows.h"

namespace kestrelReliability {

namespace {

// Win32 and SetupAPI error numbers used below.
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kModNotFound = 126;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kIoDevice = 1117;
constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kTimeout = 1460;
constexpr uint32_t kNoSystemResources = 1450;
constexpr uint32_t kDeviceRemoved = 1617;
constexpr uint32_t kKeyDoesNotExist = 0xE0000204;
constexpr uint32_t kNoSuchDevinst = 0xE000020B;
// CONFIGRET
constexpr uint32_t kCrInvalidDevnode = 0x05;
// CONFIGRET values are a separate number space that overlaps Win32 errors: 0x0D equals
// kInvalidData and 0x05 equals kAccessDenied. Passing one to platformCode would map it as the
// Win32 error of that number.
constexpr uint32_t kCrNoSuchDevnode = 0x0D;
constexpr uint32_t kCrBufferSmall = 0x1A;

const std::map<std::string, std::vector<uint32_t>>& errorTable() {
  static const std::map<std::string, std::vector<uint32_t>> table = {
      {"SetupDiGetClassDevsA", {kNotEnoughMemory, kInvalidParameter, kNoSystemResources}},
      {"SetupDiEnumDeviceInterfaces", {kNoMoreItems, kNotEnoughMemory, kInvalidParameter}},
      {"SetupDiGetDeviceInterfaceDetailA", {kInsufficientBuffer, kNotEnoughMemory, kInvalidParameter}},
      {"SetupDiOpenDevRegKey", {kKeyDoesNotExist, kAccessDenied, kNotEnoughMemory}},
      {"SetupDiDestroyDeviceInfoList", {kInvalidHandle}},
      {"SetupDiGetDeviceRegistryPropertyA", {kInvalidData, kInsufficientBuffer}},
      {"SetupDiOpenDeviceInfoA", {kNoSuchDevinst}},
      {"CM_Get_Parent", {kCrNoSuchDevnode, kCrInvalidDevnode}},
      {"CM_Get_Child", {kCrNoSuchDevnode, kCrInvalidDevnode}},
      {"CM_Get_Sibling", {kCrNoSuchDevnode, kCrInvalidDevnode}},
      {"CM_Get_Device_IDA", {kCrBufferSmall, kCrInvalidDevnode}},
      {"RegOpenKeyExA", {kFileNotFound, kAccessDenied}},
      {"RegQueryValueExA", {kFileNotFound, kMoreData, kAccessDenied}},
      {"RegCloseKey", {kInvalidHandle}},
      {"CreateFileA", {kFileNotFound, kAccessDenied, kSharingViolation, kNoSystemResources}},
      {"DeviceIoControl", {kGenFailure, kDeviceRemoved, kInvalidFunction, kBusy, kIoDevice, kNotSupported}},
      {"ReadFile", {kGenFailure, kDeviceRemoved, kInvalidFunction, kIoDevice}},
      {"WriteFile", {kGenFailure, kDeviceRemoved, kInvalidFunction, kIoDevice}},
      {"CancelIoEx", {kNotFound, kInvalidHandle}},
      {"CloseHandle", {kInvalidHandle}},
      {"CreateEventA", {kNotEnoughMemory, kNoSystemResources}},
      {"_beginthreadex", {kNotEnoughMemory}},
      {"GetModuleHandleExA", {kModNotFound}},
      {"FreeLibrary", {kInvalidHandle}},
      {"InitializeCriticalSectionEx", {kNotEnoughMemory}},
      {"GetProcessAffinityMask", {kAccessDenied, kInvalidParameter}},
      {"WaitOnAddress", {kTimeout}},
  };
  return table;
}

}  // namespace

const std::vector<uint32_t>& plausibleErrors(const std::string& function) {
  // The result is a reference, so an unlisted name needs an empty vector that outlives the call.
  static const std::vector<uint32_t> none;
  const auto found = errorTable().find(function);
  return found == errorTable().end() ? none : found->second;
}

int32_t platformCode(uint32_t error) {
  switch (error) {
    case 0: return 0;
    case kNotEnoughMemory:
    case kNoSystemResources: return -52000;
    case kNotSupported:
    case kInvalidFunction: return -52002;
    case kGenFailure:
    case kIoDevice: return -52003;
    case kInvalidParameter: return -52005;
    case kFileNotFound:
    case kKeyDoesNotExist: return -52006;
    case 121:
    case 258: return -52007;
    case 1359: return -52008;
    case kAccessDenied: return -52009;
    case kNotReady: return -52010;
    case 38: return -52012;
    case 183: return -52013;
    case kInsufficientBuffer: return -52019;
    case kDeviceRemoved: return -52020;
    case 639: return -52021;
    case kBusy: return -52031;
    // Errors without a case share the code of kGenFailure; kSharingViolation (32), for example,
    // gives -52003.
    default: return -52003;
  }
}

bool isReleaseCall(const std::string& function) {
  return function == "CloseHandle" || function == "RegCloseKey" || function == "SetupDiDestroyDeviceInfoList" ||
         function == "FreeLibrary";
}

// The occurrence matters for CloseHandle alone: 0 and 2 count a file, 1 and 3 an event. A name
// that is no release call leaves the counts at their defaults.
simwin::OpenCounts leftOpenBy(const std::string& releaseFunction, unsigned occurrence) {
  simwin::OpenCounts counts;
  // The library closes only device proxies: each closes its file, then the event its requests
  // wait on. Every proxy closed in the sweep has one: the state probe reads an attribute through
  // each open device first.
  if (releaseFunction == "CloseHandle") (occurrence % 2 == 0 ? counts.files : counts.events) = 1;
  if (releaseFunction == "RegCloseKey") counts.registryKeys = 1;
  if (releaseFunction == "SetupDiDestroyDeviceInfoList") counts.deviceInfoSets = 1;
  return counts;
}

void releaseLeftovers() {
  // simwin hands out handle values 4, 8, 12, ... and reuses closed ones first.
  for (uintptr_t value = 4; value <= 4 * 4096 && simwin::openCounts().total() > 0; value += 4) {
    // The kind of object behind a value is unknown, so the closers are tried in turn. CloseHandle
    // reports success as nonzero but RegCloseKey as 0, hence the opposite tests. The loop bound of
    // 16384 ends the search even if the total does not reach 0.
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (CloseHandle(handle)) continue;
    if (RegCloseKey(reinterpret_cast<HKEY>(handle)) == 0) continue;
    SetupDiDestroyDeviceInfoList(handle);
  }
}

// The left operand is a copy and serves as the sum. A count added to OpenCounts must be added here
// too, or sums drop it.
simwin::OpenCounts operator+(simwin::OpenCounts a, const simwin::OpenCounts& b) {
  a.files += b.files;
  a.events += b.events;
  a.threads += b.threads;
  a.registryKeys += b.registryKeys;
  a.deviceInfoSets += b.deviceInfoSets;
  a.criticalSections += b.criticalSections;
  a.pendingRequests += b.pendingRequests;
  return a;
}

}  // namespace kestrelReliability
