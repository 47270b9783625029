// The proxy tests' platform under Wine: the first present kestrel interface (scripts/wine-e2e
// installs the kestrel test driver's devices, whose driver takes reads and writes), and the
// process's handles counted through the system's handle table.
#include <windows.h>
#include <setupapi.h>

#include <process.h>

#include <cstring>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "tests/platform/driver/proxyOnDriver.h"
#include "tests/support/processHandles.h"

namespace proxyOnDriver {

namespace {

const GUID kKestrelClass = KESTREL_INTERFACE_GUID_INIT;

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

long openObjects() { return testSupport::processHandleCount(); }

std::string describeOpenObjects() { return testSupport::describeProcessHandles(); }

// The driver keeps its state for the whole prefix; each test leaves its byte queue empty.
void finishTest() {}

}  // namespace proxyOnDriver
