// The end-to-end scenario's platform under Wine: the devices scripts/wine-e2e installed,
// kestrel.dll loaded with LoadLibraryA from the program's folder, its exports resolved by name,
// and the process's open handles counted through the system's handle table.
#include <windows.h>

#include <cstdint>
#include <string>

#include "tests/support/processHandles.h"
#include "tests/wine/e2e/kestrelApi.h"

namespace e2e {
namespace {

HMODULE module = nullptr;

template <typename T>
bool resolve(T& target, const char* name) {
  // Through a generic function pointer type, which keeps -Wcast-function-type quiet.
  using tAny = void (*)();
  target = reinterpret_cast<T>(reinterpret_cast<tAny>(GetProcAddress(module, name)));
  return target != nullptr;
}

}  // namespace

// The driver keeps its state for the whole prefix; the scenario puts back what it changes.
void prepareMachine() {}

bool loadKestrel(KestrelApi& api, const char*& error) {
  module = LoadLibraryA("kestrel.dll");
  if (module == nullptr) {
    error = "LoadLibraryA(\"kestrel.dll\") failed";
    return false;
  }
  const bool all = resolve(api.openSession, "CabledPcie_OpenSession") &&
                   resolve(api.closeSession, "CabledPcie_CloseSession") &&
                   resolve(api.getDevices, "CabledPcie_GetDevices") &&
                   resolve(api.openDeviceByPciLocation, "CabledPcie_OpenDeviceByPciLocation") &&
                   resolve(api.openDeviceByDeviceIdentifier, "CabledPcie_OpenDeviceByDeviceIdentifier") &&
                   resolve(api.closeDevice, "CabledPcie_CloseDevice") &&
                   resolve(api.loadFirmwareImage, "CabledPcie_LoadFirmwareImage") &&
                   resolve(api.applyFirmware, "CabledPcie_ApplyFirmware") &&
                   resolve(api.getAttributeUTF8, "CabledPcie_GetAttributeUTF8") &&
                   resolve(api.getAttributeU32, "CabledPcie_GetAttributeU32") &&
                   resolve(api.setAttributeUTF8, "CabledPcie_SetAttributeUTF8") &&
                   resolve(api.setAttributeU32, "CabledPcie_SetAttributeU32");
  if (!all) error = "kestrel.dll lacks one of the twelve exports";
  return all;
}

bool unloadKestrel() {
  if (module != nullptr) FreeLibrary(module);
  module = nullptr;
  return GetModuleHandleA("kestrel.dll") == nullptr;
}

long openHandleCount() { return testSupport::processHandleCount(); }

// Wine's SetupAPI and registry keep handles per process that a count cannot tell from ours;
// UnloadingWithOpenDevicesClosesEveryHandle compares counts around the library instead.
std::string leftOpen() { return {}; }

}  // namespace e2e
