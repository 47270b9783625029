// kestrel.dll at the end of a process: exiting while a second thread is still inside the library
// must not hang (the library leaves its teardown to the system then), and FreeLibrary still
// tears everything down. Run by scripts/wine-checks.d/25-dll-exit under a timeout:
//   kestrel_dll_exit_test exit     ExitProcess with sessions, open devices and a busy thread
//   kestrel_dll_exit_test return   the same, returning from main
//   kestrel_dll_exit_test unload   FreeLibrary closes every device handle the library opened
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "include/kestrel.h"
#include "zyvela/os/windows.h"

namespace {

constexpr int kExitCode = 7;  // what the exit modes end with; anything else is a failure

struct tApi {
  decltype(&CabledPcie_OpenSession) openSession = nullptr;
  decltype(&CabledPcie_CloseSession) closeSession = nullptr;
  decltype(&CabledPcie_GetDevices) getDevices = nullptr;
  decltype(&CabledPcie_OpenDeviceByDeviceIdentifier) openDevice = nullptr;
  decltype(&CabledPcie_GetAttributeU32) getAttributeU32 = nullptr;
};

template <typename tFunction>
bool resolve(HMODULE module, const char* name, tFunction& function) {
  // Through a generic function pointer type, which keeps -Wcast-function-type quiet.
  using tAny = void (*)();
  function = reinterpret_cast<tFunction>(reinterpret_cast<tAny>(GetProcAddress(module, name)));
  if (function == nullptr) std::printf("FAILED: %s is not exported\n", name);
  return function != nullptr;
}

bool load(HMODULE& module, tApi& api) {
  module = LoadLibraryA("kestrel.dll");
  if (module == nullptr) {
    std::printf("FAILED: LoadLibraryA(\"kestrel.dll\"), error %lu\n", static_cast<unsigned long>(GetLastError()));
    return false;
  }
  return resolve(module, "CabledPcie_OpenSession", api.openSession) &&
         resolve(module, "CabledPcie_CloseSession", api.closeSession) &&
         resolve(module, "CabledPcie_GetDevices", api.getDevices) &&
         resolve(module, "CabledPcie_OpenDeviceByDeviceIdentifier", api.openDevice) &&
         resolve(module, "CabledPcie_GetAttributeU32", api.getAttributeU32);
}

// Opens a session and every device it lists; returns how many devices were opened, or -1.
int openSessionWithDevices(const tApi& api, uint32_t& session) {
  if (api.openSession(&session) != KESTREL_OK) {
    std::printf("FAILED: CabledPcie_OpenSession\n");
    return -1;
  }
  uint16_t devices[64] = {};
  uint32_t count = 64;
  if (api.getDevices(session, devices, &count) != KESTREL_OK) {
    std::printf("FAILED: CabledPcie_GetDevices\n");
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (api.openDevice(session, devices[i]) != KESTREL_OK) {
      std::printf("FAILED: CabledPcie_OpenDeviceByDeviceIdentifier(0x%04X)\n", devices[i]);
      return -1;
    }
  }
  return static_cast<int>(count);
}

struct tBusyThread {
  const tApi* api;
  HANDLE running;  // set once the thread is well into its calls
};

// Calls into the library without pause, so that at exit it is most likely inside it, holding
// the process-wide lock or the manager's lock.
unsigned __stdcall busy(void* argument) {
  const tBusyThread& busy = *static_cast<const tBusyThread*>(argument);
  for (unsigned calls = 0;; ++calls) {
    uint32_t session = 0;
    if (busy.api->openSession(&session) == KESTREL_OK) {
      uint16_t devices[64] = {};
      uint32_t count = 64;
      if (busy.api->getDevices(session, devices, &count) == KESTREL_OK && count > 0) {
        uint32_t value = 0;
        if (busy.api->openDevice(session, devices[0]) == KESTREL_OK) busy.api->getAttributeU32(session, devices[0], 1, &value);
      }
      busy.api->closeSession(session);
    }
    if (calls == 20) SetEvent(busy.running);
  }
}

// Sessions with open devices, a second session, and the busy thread running; 0 when all is set.
int prepareExit(tApi& api) {
  HMODULE module = nullptr;
  if (!load(module, api)) return 1;
  uint32_t first = 0;
  uint32_t second = 0;
  const int devices = openSessionWithDevices(api, first);
  if (devices < 0 || openSessionWithDevices(api, second) < 0) return 1;

  static tBusyThread thread = {&api, nullptr};
  thread.running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const uintptr_t started = _beginthreadex(nullptr, 0, busy, &thread, 0, nullptr);
  if (thread.running == nullptr || started == 0) {
    std::printf("FAILED: starting the second thread\n");
    return 1;
  }
  if (WaitForSingleObject(thread.running, INFINITE) != WAIT_OBJECT_0) {
    std::printf("FAILED: waiting for the second thread, error %lu\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::printf("exiting with sessions %u and %u, %d device(s) open in each, a thread inside the library\n",
              first, second, devices);
  std::fflush(stdout);
  return 0;
}

// FreeLibrary closes every handle that the library's sessions and devices held.
int checkUnload() {
  DWORD before = 0;
  const bool counted = GetProcessHandleCount(GetCurrentProcess(), &before) != FALSE;
  HMODULE module = nullptr;
  tApi api;
  if (!load(module, api)) return 1;
  uint32_t first = 0;
  uint32_t second = 0;
  const int devices = openSessionWithDevices(api, first);
  if (devices < 0 || openSessionWithDevices(api, second) < 0) return 1;
  DWORD open = 0;
  if (counted) GetProcessHandleCount(GetCurrentProcess(), &open);
  if (FreeLibrary(module) == FALSE || GetModuleHandleA("kestrel.dll") != nullptr) {
    std::printf("FAILED: kestrel.dll was not unloaded\n");
    return 1;
  }
  DWORD after = 0;
  if (counted && GetProcessHandleCount(GetCurrentProcess(), &after) != FALSE) {
    std::printf("handles: %lu before, %lu with %d device(s) open in two sessions, %lu after FreeLibrary\n",
                static_cast<unsigned long>(before), static_cast<unsigned long>(open), devices,
                static_cast<unsigned long>(after));
    if (after > before) {
      std::printf("FAILED: FreeLibrary left %lu handle(s) open\n", static_cast<unsigned long>(after - before));
      return 1;
    }
  }
  std::printf("PASSED: unload\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  // A first line, so that a run Wine never started (no output at all) is told from a failure.
  std::printf("kestrel_dll_exit_test %s\n", mode);
  std::fflush(stdout);
  if (std::strcmp(mode, "unload") == 0) return checkUnload();
  static tApi api;
  if (std::strcmp(mode, "exit") == 0) {
    if (prepareExit(api) != 0) return 1;
    ExitProcess(kExitCode);
  }
  if (std::strcmp(mode, "return") == 0) return prepareExit(api) == 0 ? kExitCode : 1;
  std::printf("usage: kestrel_dll_exit_test exit|return|unload\n");
  return 2;
}
