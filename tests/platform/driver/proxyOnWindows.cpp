// The proxy tests' platform under Wine: the first present kestrel interface (scripts/wine-e2e
// installs the kestrel test driver's devices, whose driver takes reads and writes), and the
// process's handles counted through the system's handle table.
#include <windows.h>
#include <setupapi.h>

#include <process.h>

#include <cstring>
#include <thread>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "tests/platform/driver/proxyOnDriver.h"

namespace proxyOnDriver {

namespace {

const GUID kKestrelClass = KESTREL_INTERFACE_GUID_INIT;

// NtQuerySystemInformation(SystemExtendedHandleInformation): one record per handle of the system.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
struct HandleEntry {
  void* object;
  ULONG_PTR processId;
  ULONG_PTR handle;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using tQuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);

unsigned __stdcall nothing(void*) { return 0; }

// Objects a process makes at its first use of a call and keeps for good (Wine: two handles at the
// first OutputDebugStringA, which a request left pending makes through its trace assertion);
// made here once, before any test counts.
void warmUp() {
  static bool done = false;
  if (done) return;
  done = true;
  OutputDebugStringA("proxyOnDriver: warming up\n");
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, nothing, nullptr, 0, nullptr));
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  std::thread([] {}).join();
}

}  // namespace

std::string prepareDevice() {
  warmUp();
  HDEVINFO set = SetupDiGetClassDevsA(&kKestrelClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  union {
    SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
    char bytes[600];
  } path;
  path.detail.cbSize = sizeof path.detail;
  std::string found;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kKestrelClass, 0, &data) &&
      SetupDiGetDeviceInterfaceDetailA(set, &data, &path.detail, sizeof path, nullptr, nullptr)) {
    found = path.detail.DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

long openObjects() {
  static const auto query = reinterpret_cast<tQuerySystemInformation>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buffer(1u << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG_PTR self = GetCurrentProcessId();
  long count = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].processId == self ? 1 : 0;
  return count;
}

// The driver keeps its state for the whole prefix; each test leaves its byte queue empty.
void finishTest() {}

}  // namespace proxyOnDriver
