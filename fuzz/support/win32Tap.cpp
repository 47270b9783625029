#include "fuzz/support/win32Tap.h"

#include <dlfcn.h>
#include <link.h>
#include <sanitizer/common_interface_defs.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_set>

#include "simwin/machine.h"
#include "simwin/windows.h"

namespace kestrelFuzz {

namespace {

constexpr std::array<const char*, kWin32Count> kNames = {
    "SetupDiGetClassDevsA", "SetupDiEnumDeviceInterfaces", "SetupDiGetDeviceInterfaceDetailA",
    "SetupDiOpenDevRegKey", "SetupDiDestroyDeviceInfoList", "SetupDiGetDeviceRegistryPropertyA",
    "SetupDiOpenDeviceInfoA", "CM_Get_Parent", "CM_Get_Child", "CM_Get_Sibling", "CM_Get_Device_IDA",
    "RegOpenKeyExA", "RegQueryValueExA", "RegCloseKey", "CreateFileA", "DeviceIoControl", "ReadFile", "WriteFile",
    "GetOverlappedResult", "CancelIoEx", "CloseHandle", "CreateEventA", "SetEvent", "WaitForSingleObject",
    "_beginthreadex", "GetModuleHandleExA", "FreeLibrary", "InitializeCriticalSectionEx", "GetProcessAffinityMask",
    "WaitOnAddress",
};

// Feedback for libFuzzer: a counter per call site and per function and error that a failure
// reached, so an input that fails a call nothing failed before is kept.
__attribute__((used, section("__libfuzzer_extra_counters"))) uint8_t gFailureCounters[1024];

struct Leftover {
  Win32 fn;
  uintptr_t object;
};

struct TapState {
  std::mutex mutex;
  Schedule schedule;
  bool recording = false;
  // In the order the calls were made; each filled in with its result once it returns.
  std::vector<std::shared_ptr<TappedCall>> recorded;
  std::vector<Leftover> leftovers;
  std::unordered_set<uintptr_t> sites;
  std::set<std::string> siteNames;
};

TapState& state() {
  static TapState* s = new TapState;  // reached from threads that outlive static destruction
  return *s;
}

thread_local bool tOwnCalls = false;
std::atomic<unsigned> gThreads{0};
thread_local unsigned tThread = 0;

// The main program's code: the library is linked into it, simwin is not.
struct CodeRange {
  uintptr_t low = UINTPTR_MAX, high = 0;
};

CodeRange findProgramCode() {
  CodeRange range;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* r = static_cast<CodeRange*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& p = info->dlpi_phdr[i];
          if (p.p_type != PT_LOAD || !(p.p_flags & PF_X)) continue;
          const uintptr_t start = info->dlpi_addr + p.p_vaddr;
          if (start < r->low) r->low = start;
          if (start + p.p_memsz > r->high) r->high = start + p.p_memsz;
        }
        return 1;  // the first object is the program
      },
      &range);
  return range;
}

bool fromProgram(uintptr_t address) {
  static const CodeRange range = findProgramCode();
  return address >= range.low && address < range.high;
}

std::string symbolized(uintptr_t site) {
  char text[4096] = {0};
  // The call instruction ends just before its return address.
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(site - 1), "%s:%l\n", text, sizeof text);
  std::string first(text, strnlen(text, sizeof text));
  first = first.substr(0, first.find('\n'));
  // Paths are recorded relative to the repository root; keep the part from the library's folders.
  for (const char* root : {"source/", "zyvela/", "codegen/", "zyerr/"}) {
    const std::size_t at = first.rfind(root);
    if (at != std::string::npos && (at == 0 || first[at - 1] == '/')) return first.substr(at);
  }
  return first;
}

void noteFailedSite(TapState& s, Win32 fn, uintptr_t site, uint32_t error) {
  const std::size_t hash = static_cast<std::size_t>((site * 0x9E3779B97F4A7C15ull) >> 56);
  gFailureCounters[hash] = 1;
  gFailureCounters[256 + static_cast<std::size_t>(fn) * 24 + error % 23] = 1;
  if (!s.sites.insert(site).second) return;
  const char* path = std::getenv("KESTREL_FUZZ_SITES");
  if (path == nullptr || *path == 0) return;
  const std::string name = symbolized(site);
  if (!s.siteNames.insert(name).second) return;
  if (FILE* out = std::fopen(path, "a")) {
    std::fprintf(out, "%s %s\n", kNames[static_cast<std::size_t>(fn)], name.c_str());
    std::fclose(out);
  }
}

template <typename Function>
Function simwinCall(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "win32Tap: simwin has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

// One call in front of simwin: decides whether the library's call fails, arms simwin for
// exactly that call, records it as it is made and fills in its result once it returned.
class Gate {
 public:
  // armInSimwin false: the wrapper fails the call itself.
  Gate(Win32 fn, void* returnAddress, uint32_t detail = 0, bool armInSimwin = true) {
    call.fn = fn;
    call.site = reinterpret_cast<uintptr_t>(returnAddress);
    call.detail = detail;
    library = !tOwnCalls && fromProgram(call.site);
    if (!library) return;
    call.thread = tap::threadNumber();
    TapState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (tap::failable(fn, detail) && s.schedule.take(fn, detail, call.error)) {
      call.injected = true;
      noteFailedSite(s, fn, call.site, call.error);
      if (armInSimwin) simwin::injectFailure(kNames[static_cast<std::size_t>(fn)], call.error, 1, 0);
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Right before the call goes on to simwin, with its arguments noted.
  void made() {
    if (!library) return;
    TapState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.recording) {
      entry_ = std::make_shared<TappedCall>(call);
      s.recorded.push_back(entry_);
    }
  }

  void finish(bool succeeded) {
    if (!library) return;
    call.succeeded = succeeded;
    if (call.injected && succeeded) {
      std::fprintf(stderr, "win32Tap: simwin did not fail the %s it was armed for\n", kNames[static_cast<std::size_t>(call.fn)]);
      std::abort();
    }
    TapState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (call.injected && isRelease(call.fn)) s.leftovers.push_back({call.fn, call.object});
    if (entry_) *entry_ = call;
  }

  bool library = false;
  TappedCall call;

 private:
  std::shared_ptr<TappedCall> entry_;
};

uintptr_t bits(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
std::string textOf(const char* text) { return text != nullptr ? std::string(text, strnlen(text, 512)) : std::string(); }

}  // namespace

const char* nameOf(Win32 fn) { return fn < Win32::count ? kNames[static_cast<std::size_t>(fn)] : "?"; }

std::optional<Win32> win32Named(const std::string& name) {
  for (std::size_t i = 0; i < kWin32Count; ++i) {
    if (name == kNames[i]) return static_cast<Win32>(i);
  }
  return std::nullopt;
}

bool isRelease(Win32 fn) {
  return fn == Win32::CloseHandle || fn == Win32::RegCloseKey || fn == Win32::SetupDiDestroyDeviceInfoList ||
         fn == Win32::FreeLibrary;
}

void Schedule::arm(const Fault& fault) {
  if (fault.fn >= Win32::count) return;
  armed_[static_cast<std::size_t>(fault.fn)] = {fault.skip, fault.count, fault.error};
}

bool Schedule::take(Win32 fn, uint32_t detail, uint32_t& error) {
  if (!tap::failable(fn, detail)) return false;
  Armed& a = armed_[static_cast<std::size_t>(fn)];
  if (a.count == 0) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  --a.count;
  error = a.error;
  return true;
}

bool Schedule::anyArmed() const {
  for (const Armed& a : armed_) {
    if (a.count > 0) return true;
  }
  return false;
}

namespace tap {

bool failable(Win32 fn, uint32_t detail) {
  switch (fn) {
    case Win32::GetOverlappedResult:
    case Win32::SetEvent:
      return false;
    case Win32::WaitForSingleObject:
      return detail != INFINITE;
    default:
      return true;
  }
}

void setSchedule(const Schedule& schedule) {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.schedule = schedule;
}

Schedule schedule() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.schedule;
}

void clearSchedule() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.schedule.clear();
}

void startRecording() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.recording = true;
  s.recorded.clear();
}

std::vector<TappedCall> takeRecorded() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  std::vector<TappedCall> calls;
  for (const std::shared_ptr<TappedCall>& c : s.recorded) calls.push_back(*c);
  s.recorded.clear();
  return calls;
}

void stopRecording() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.recording = false;
  s.recorded.clear();
}

void releaseLeftovers() {
  std::vector<Leftover> leftovers;
  {
    TapState& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    leftovers.swap(s.leftovers);
  }
  const OwnCalls own;
  for (const Leftover& l : leftovers) {
    switch (l.fn) {
      case Win32::CloseHandle: CloseHandle(reinterpret_cast<HANDLE>(l.object)); break;
      case Win32::RegCloseKey: RegCloseKey(reinterpret_cast<HKEY>(l.object)); break;
      case Win32::SetupDiDestroyDeviceInfoList: SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(l.object)); break;
      case Win32::FreeLibrary: FreeLibrary(reinterpret_cast<HMODULE>(l.object)); break;
      default: break;
    }
  }
}

std::size_t leftoverCount() {
  TapState& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.leftovers.size();
}

unsigned threadNumber() {
  if (tThread == 0) tThread = ++gThreads;
  return tThread;
}

OwnCalls::OwnCalls() : outer_(tOwnCalls) { tOwnCalls = true; }
OwnCalls::~OwnCalls() { tOwnCalls = outer_; }

std::vector<std::string> failedSites() {
  TapState& s = state();
  std::vector<uintptr_t> sites;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    sites.assign(s.sites.begin(), s.sites.end());
  }
  std::set<std::string> names;
  for (uintptr_t site : sites) names.insert(symbolized(site));
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace tap
}  // namespace kestrelFuzz

// ---------------------------------------------------------------------------------------------
// The definitions in front of simwin's. Each passes the call on unchanged.

using kestrelFuzz::Win32;
using kestrelFuzz::bits;
using kestrelFuzz::Gate;
using kestrelFuzz::simwinCall;
using kestrelFuzz::textOf;

#define KESTREL_TAP_NEXT(name) static const auto next = simwinCall<decltype(&name)>(#name)

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) {
  KESTREL_TAP_NEXT(SetupDiGetClassDevsA);
  Gate gate(Win32::SetupDiGetClassDevsA, __builtin_return_address(0), flags);
  gate.made();
  const HDEVINFO set = next(classGuid, enumerator, parent, flags);
  gate.call.made = set != INVALID_HANDLE_VALUE ? bits(set) : 0;
  gate.finish(set != INVALID_HANDLE_VALUE);
  return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
  KESTREL_TAP_NEXT(SetupDiEnumDeviceInterfaces);
  Gate gate(Win32::SetupDiEnumDeviceInterfaces, __builtin_return_address(0), index);
  gate.call.object = bits(set);
  gate.made();
  const BOOL ok = next(set, device, classGuid, index, data);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA device) {
  KESTREL_TAP_NEXT(SetupDiGetDeviceInterfaceDetailA);
  // Detail 1: the path query (a detail record); 0: the device-record query.
  Gate gate(Win32::SetupDiGetDeviceInterfaceDetailA, __builtin_return_address(0), detail != nullptr ? 1 : 0);
  gate.call.object = bits(set);
  gate.made();
  const BOOL ok = next(set, data, detail, detailSize, requiredSize, device);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD scope, DWORD profile, DWORD keyType,
                                 REGSAM access) {
  KESTREL_TAP_NEXT(SetupDiOpenDevRegKey);
  Gate gate(Win32::SetupDiOpenDevRegKey, __builtin_return_address(0), keyType);
  gate.call.object = bits(set);
  gate.made();
  const HKEY key = next(set, device, scope, profile, keyType, access);
  const bool ok = reinterpret_cast<HANDLE>(key) != INVALID_HANDLE_VALUE;
  gate.call.made = ok ? bits(key) : 0;
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok);
  return key;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  KESTREL_TAP_NEXT(SetupDiDestroyDeviceInfoList);
  Gate gate(Win32::SetupDiDestroyDeviceInfoList, __builtin_return_address(0));
  gate.call.object = bits(set);
  gate.made();
  const BOOL ok = next(set);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA device, DWORD property, PDWORD type,
                                              PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
  KESTREL_TAP_NEXT(SetupDiGetDeviceRegistryPropertyA);
  Gate gate(Win32::SetupDiGetDeviceRegistryPropertyA, __builtin_return_address(0), property);
  gate.call.object = device != nullptr ? device->DevInst : 0;
  gate.made();
  const BOOL ok = next(set, device, property, type, buffer, bufferSize, requiredSize);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI SetupDiOpenDeviceInfoA(HDEVINFO set, PCSTR instanceId, HWND parent, DWORD flags, PSP_DEVINFO_DATA device) {
  KESTREL_TAP_NEXT(SetupDiOpenDeviceInfoA);
  Gate gate(Win32::SetupDiOpenDeviceInfoA, __builtin_return_address(0));
  if (gate.library) gate.call.text = textOf(instanceId);
  gate.made();
  const BOOL ok = next(set, instanceId, parent, flags, device);
  if (ok && device != nullptr) gate.call.made = device->DevInst;
  gate.finish(ok != FALSE);
  return ok;
}

CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags) {
  KESTREL_TAP_NEXT(CM_Get_Parent);
  Gate gate(Win32::CM_Get_Parent, __builtin_return_address(0));
  gate.call.object = devInst;
  gate.made();
  const CONFIGRET result = next(parent, devInst, flags);
  if (result == CR_SUCCESS && parent != nullptr) gate.call.made = *parent;
  gate.finish(result == CR_SUCCESS);
  return result;
}

CONFIGRET WINAPI CM_Get_Child(PDEVINST child, DEVINST devInst, ULONG flags) {
  KESTREL_TAP_NEXT(CM_Get_Child);
  Gate gate(Win32::CM_Get_Child, __builtin_return_address(0));
  gate.call.object = devInst;
  gate.made();
  const CONFIGRET result = next(child, devInst, flags);
  if (result == CR_SUCCESS && child != nullptr) gate.call.made = *child;
  gate.finish(result == CR_SUCCESS);
  return result;
}

CONFIGRET WINAPI CM_Get_Sibling(PDEVINST sibling, DEVINST devInst, ULONG flags) {
  KESTREL_TAP_NEXT(CM_Get_Sibling);
  Gate gate(Win32::CM_Get_Sibling, __builtin_return_address(0));
  gate.call.object = devInst;
  gate.made();
  const CONFIGRET result = next(sibling, devInst, flags);
  if (result == CR_SUCCESS && sibling != nullptr) gate.call.made = *sibling;
  gate.finish(result == CR_SUCCESS);
  return result;
}

CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST devInst, PSTR buffer, ULONG bufferLength, ULONG flags) {
  KESTREL_TAP_NEXT(CM_Get_Device_IDA);
  Gate gate(Win32::CM_Get_Device_IDA, __builtin_return_address(0), bufferLength);
  gate.call.object = devInst;
  gate.made();
  const CONFIGRET result = next(devInst, buffer, bufferLength, flags);
  if (result == CR_SUCCESS && gate.library && buffer != nullptr) gate.call.text = std::string(buffer, strnlen(buffer, bufferLength));
  gate.finish(result == CR_SUCCESS);
  return result;
}

LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result) {
  KESTREL_TAP_NEXT(RegOpenKeyExA);
  Gate gate(Win32::RegOpenKeyExA, __builtin_return_address(0));
  gate.call.object = bits(key);
  if (gate.library) gate.call.text = textOf(subkey);
  gate.made();
  const LSTATUS status = next(key, subkey, options, access, result);
  if (status == ERROR_SUCCESS && result != nullptr) gate.call.made = bits(*result);
  if (status != ERROR_SUCCESS && !gate.call.injected) gate.call.error = static_cast<uint32_t>(status);
  gate.finish(status == ERROR_SUCCESS);
  return status;
}

LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
  KESTREL_TAP_NEXT(RegQueryValueExA);
  Gate gate(Win32::RegQueryValueExA, __builtin_return_address(0), size != nullptr ? *size : 0);
  gate.call.object = bits(key);
  if (gate.library) gate.call.text = textOf(name);
  gate.made();
  const LSTATUS status = next(key, name, reserved, type, data, size);
  if (status != ERROR_SUCCESS && !gate.call.injected) gate.call.error = static_cast<uint32_t>(status);
  gate.finish(status == ERROR_SUCCESS);
  return status;
}

LSTATUS WINAPI RegCloseKey(HKEY key) {
  KESTREL_TAP_NEXT(RegCloseKey);
  Gate gate(Win32::RegCloseKey, __builtin_return_address(0));
  gate.call.object = bits(key);
  gate.made();
  const LSTATUS status = next(key);
  gate.finish(status == ERROR_SUCCESS);
  return status;
}

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD flags, HANDLE templateFile) {
  KESTREL_TAP_NEXT(CreateFileA);
  Gate gate(Win32::CreateFileA, __builtin_return_address(0));
  if (gate.library) gate.call.text = textOf(path);
  gate.made();
  const HANDLE file = next(path, access, share, security, disposition, flags, templateFile);
  const bool ok = file != INVALID_HANDLE_VALUE;
  gate.call.made = ok ? bits(file) : 0;
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok);
  return file;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                            LPDWORD count, LPOVERLAPPED overlapped) {
  KESTREL_TAP_NEXT(DeviceIoControl);
  Gate gate(Win32::DeviceIoControl, __builtin_return_address(0), code);
  gate.call.object = bits(device);
  gate.made();
  const BOOL ok = next(device, code, input, inputSize, output, outputSize, count, overlapped);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD count, LPOVERLAPPED overlapped) {
  KESTREL_TAP_NEXT(ReadFile);
  Gate gate(Win32::ReadFile, __builtin_return_address(0), size);
  gate.call.object = bits(file);
  gate.made();
  const BOOL ok = next(file, buffer, size, count, overlapped);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD count, LPOVERLAPPED overlapped) {
  KESTREL_TAP_NEXT(WriteFile);
  Gate gate(Win32::WriteFile, __builtin_return_address(0), size);
  gate.call.object = bits(file);
  gate.made();
  const BOOL ok = next(file, buffer, size, count, overlapped);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD count, BOOL wait) {
  KESTREL_TAP_NEXT(GetOverlappedResult);
  Gate gate(Win32::GetOverlappedResult, __builtin_return_address(0), static_cast<uint32_t>(wait));
  gate.call.object = bits(file);
  gate.made();
  const BOOL ok = next(file, overlapped, count, wait);
  if (!ok) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  KESTREL_TAP_NEXT(CancelIoEx);
  Gate gate(Win32::CancelIoEx, __builtin_return_address(0), overlapped != nullptr ? 1 : 0);
  gate.call.object = bits(file);
  gate.made();
  const BOOL ok = next(file, overlapped);
  if (!ok && !gate.call.injected) gate.call.error = GetLastError();
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI CloseHandle(HANDLE object) {
  KESTREL_TAP_NEXT(CloseHandle);
  Gate gate(Win32::CloseHandle, __builtin_return_address(0));
  gate.call.object = bits(object);
  gate.made();
  const BOOL ok = next(object);
  gate.finish(ok != FALSE);
  return ok;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name) {
  KESTREL_TAP_NEXT(CreateEventA);
  Gate gate(Win32::CreateEventA, __builtin_return_address(0));
  gate.made();
  const HANDLE event = next(security, manualReset, initialState, name);
  gate.call.made = bits(event);
  gate.finish(event != nullptr);
  return event;
}

BOOL WINAPI SetEvent(HANDLE event) {
  KESTREL_TAP_NEXT(SetEvent);
  Gate gate(Win32::SetEvent, __builtin_return_address(0));
  gate.call.object = bits(event);
  gate.made();
  const BOOL ok = next(event);
  gate.finish(ok != FALSE);
  return ok;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  KESTREL_TAP_NEXT(WaitForSingleObject);
  Gate gate(Win32::WaitForSingleObject, __builtin_return_address(0), milliseconds);
  gate.call.object = bits(object);
  gate.made();
  const DWORD result = next(object, milliseconds);
  gate.call.error = gate.call.injected ? gate.call.error : result;  // the wait's answer
  gate.finish(result == WAIT_OBJECT_0);
  return result;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(__stdcall* start)(void*), void* argument,
                         unsigned flags, unsigned* threadId) {
  KESTREL_TAP_NEXT(_beginthreadex);
  Gate gate(Win32::beginthreadex, __builtin_return_address(0));
  gate.made();
  const uintptr_t thread = next(security, stackSize, start, argument, flags, threadId);
  gate.call.made = thread;
  gate.finish(thread != 0);
  return thread;
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
  KESTREL_TAP_NEXT(GetModuleHandleExA);
  Gate gate(Win32::GetModuleHandleExA, __builtin_return_address(0));
  gate.made();
  const BOOL ok = next(flags, name, module);
  if (ok && module != nullptr) gate.call.made = bits(*module);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  KESTREL_TAP_NEXT(FreeLibrary);
  Gate gate(Win32::FreeLibrary, __builtin_return_address(0));
  gate.call.object = bits(module);
  gate.made();
  const BOOL ok = next(module);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION section, DWORD spinCount, DWORD flags) {
  KESTREL_TAP_NEXT(InitializeCriticalSectionEx);
  Gate gate(Win32::InitializeCriticalSectionEx, __builtin_return_address(0), spinCount);
  gate.made();
  const BOOL ok = next(section, spinCount, flags);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  KESTREL_TAP_NEXT(GetProcessAffinityMask);
  Gate gate(Win32::GetProcessAffinityMask, __builtin_return_address(0));
  gate.made();
  const BOOL ok = next(process, processMask, systemMask);
  gate.finish(ok != FALSE);
  return ok;
}

BOOL WINAPI WaitOnAddress(volatile VOID* address, PVOID compare, SIZE_T size, DWORD milliseconds) {
  KESTREL_TAP_NEXT(WaitOnAddress);
  Gate gate(Win32::WaitOnAddress, __builtin_return_address(0), milliseconds, false);
  gate.made();
  // Threads wait here at once: the failure is this call's own (FALSE, the error as the thread's
  // last error, as simwin fails it), not one armed in simwin that another thread could take.
  if (gate.call.injected) {
    SetLastError(gate.call.error);
    gate.finish(false);
    return FALSE;
  }
  const BOOL ok = next(address, compare, size, milliseconds);
  gate.finish(ok != FALSE);
  return ok;
}

}  // extern "C"
