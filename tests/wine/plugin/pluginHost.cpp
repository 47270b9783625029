// Under Wine, in the prefix of scripts/wine-e2e (scripts/wine-e2e.d/20-plugin-unload): a host
// loads asyncPlugin.dll, which embeds the platform layer, has it start an asynchronous call that
// the test driver never ends on its own (a stop is refused, a cancel ignored), end it (the
// worker outlives both waits) and unloads it with FreeLibrary. Only then does the worker's
// request end, when the host closes the plugin's device handle (the file's cleanup finishes the
// request). The worker holds the DLL until it has left its code: the DLL stays mapped while the
// worker runs and goes afterwards, and the host lives on. Exit code 0 when all of it held.
#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/kestrelProtocol.h"
#include "tests/support/processHandles.h"
#include "tests/wine/driver/driverNumbers.h"

namespace {

constexpr const char* kPlugin = "asyncPlugin.dll";
constexpr int32_t kWorkerOutlived = -52007;

using Begin = uint64_t (*)(const char*, uint32_t);
using End = int32_t (*)();

int fail(const char* what) {
  std::printf("pluginHost: FAILED: %s\n", what);
  return 1;
}

std::string firstInterface() {
  const GUID kestrelClass = KESTREL_INTERFACE_GUID_INIT;
  HDEVINFO set = SetupDiGetClassDevsA(&kestrelClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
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
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kestrelClass, 0, &data) &&
      SetupDiGetDeviceInterfaceDetailA(set, &data, &path.detail, sizeof path, nullptr, nullptr)) {
    found = path.detail.DevicePath;
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::vector<ULONG_PTR> handlesOfType(unsigned type) {
  std::vector<testSupport::ProcessHandle> all;
  std::vector<ULONG_PTR> found;
  if (!testSupport::processHandles(all)) return found;
  for (const testSupport::ProcessHandle& h : all) {
    if (h.objectType == type) found.push_back(h.value);
  }
  return found;
}

unsigned typeOf(HANDLE handle) {
  std::vector<testSupport::ProcessHandle> all;
  if (!testSupport::processHandles(all)) return ~0u;
  for (const testSupport::ProcessHandle& h : all) {
    if (h.value == reinterpret_cast<ULONG_PTR>(handle)) return h.objectType;
  }
  return ~0u;
}

}  // namespace

int main() {
  const std::string path = firstInterface();
  if (path.empty()) return fail("no kestrel device");
  // A device file of the host's own, for the object type of the plugin's.
  HANDLE own = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (own == INVALID_HANDLE_VALUE) return fail("CreateFileA on the device");
  const unsigned fileType = typeOf(own);
  const std::vector<ULONG_PTR> filesBefore = handlesOfType(fileType);

  HMODULE plugin = LoadLibraryA(kPlugin);
  if (plugin == nullptr) return fail("LoadLibraryA(asyncPlugin.dll)");
  const auto begin = reinterpret_cast<Begin>(reinterpret_cast<void (*)()>(GetProcAddress(plugin, "asyncPluginBegin")));
  const auto end = reinterpret_cast<End>(reinterpret_cast<void (*)()>(GetProcAddress(plugin, "asyncPluginEnd")));
  if (begin == nullptr || end == nullptr) return fail("the plugin's exports");
  if (begin(path.c_str(), KESTREL_ASYNC_STUBBORN) == 0) return fail("the plugin's call did not start");

  HANDLE pluginDevice = nullptr;
  for (ULONG_PTR value : handlesOfType(fileType)) {
    if (std::find(filesBefore.begin(), filesBefore.end(), value) == filesBefore.end())
      pluginDevice = reinterpret_cast<HANDLE>(value);
  }
  if (pluginDevice == nullptr) return fail("the plugin's device handle not found");

  std::printf("pluginHost: the call runs; ending it (the driver refuses the stop and ignores the cancel)\n");
  std::fflush(stdout);
  const int32_t ended = end();
  if (ended != kWorkerOutlived) {
    std::printf("pluginHost: the call's record holds %d\n", static_cast<int>(ended));
    return fail("endAsyncCall did not leave the worker running");
  }
  FreeLibrary(plugin);
  if (GetModuleHandleA(kPlugin) == nullptr) return fail("the DLL was unloaded under its worker");

  // The file's cleanup ends the worker's request: the worker wakes in the DLL's code, leaves it,
  // and lets the DLL go. (The DLL's own proxy closes this value again as it unloads, in vain.)
  CloseHandle(pluginDevice);
  const DWORD start = GetTickCount();
  while (GetModuleHandleA(kPlugin) != nullptr && GetTickCount() - start < 10000) Sleep(5);
  if (GetModuleHandleA(kPlugin) != nullptr) return fail("the DLL stayed loaded after its worker ended");
  CloseHandle(own);
  std::printf("pluginHost: the DLL stayed while its worker ran and went after it; the host lives on\n");
  return 0;
}
