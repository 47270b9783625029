// The proxy tests' platform under Wine: the first present kestrel interface (scripts/wine-e2e
// installs the kestrel test driver's devices, whose driver takes reads and writes), and the
// process's handles counted through the system's handle table.
#include <windows.h>
#include <setupapi.h>

#include <process.h>

#include <cstdio>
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

// This process's records of the system's handle table; false when it cannot be read.
bool ownHandles(std::vector<HandleEntry>& own) {
  static const auto query = reinterpret_cast<tQuerySystemInformation>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return false;
  std::vector<unsigned char> buffer(1u << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch) {
      buffer.resize(needed > buffer.size() ? needed + 4096 : buffer.size() * 2);
      continue;
    }
    if (status != 0) return false;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG_PTR self = GetCurrentProcessId();
  own.clear();
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].processId == self) own.push_back(table->entries[i]);
  }
  return true;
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
  std::vector<HandleEntry> own;
  return ownHandles(own) ? static_cast<long>(own.size()) : -1;
}

std::string describeOpenObjects() {
  std::vector<HandleEntry> own;
  if (!ownHandles(own)) return "the handle table cannot be read";
  std::string text;
  char line[96];
  for (const HandleEntry& e : own) {
    std::snprintf(line, sizeof line, "%s0x%llx (type %u, access 0x%lx)", text.empty() ? "" : ", ",
                  static_cast<unsigned long long>(e.handle), static_cast<unsigned>(e.objectTypeIndex),
                  static_cast<unsigned long>(e.grantedAccess));
    text += line;
  }
  return text;
}

// The driver keeps its state for the whole prefix; each test leaves its byte queue empty.
void finishTest() {}

}  // namespace proxyOnDriver
